package main

// The control interface: plain HTTP on a loopback port, JSON in and out.
//
//	GET    /info                 listening addresses and certificate thumbprints (SHA-1, SHA-256)
//	GET    /log?since=N          request log entries after sequence number N
//	DELETE /log                  empty the log
//	GET    /faults               current switches
//	POST   /faults               lay a partial JSON object over the switches
//	DELETE /faults               back to the switches of the command line, no timed restart going on
//	GET    /extensions           registered extensions (vim25 data objects as JSON)
//	POST   /extensions           register {"key","version","company","label","server_url","server_thumbprint","client_url"}, deployed
//	DELETE /extensions?key=K     unregister K
//	GET    /sessions             ids of the live REST sessions (?issued=1: every one ever handed out)
//	POST   /shutdown             stop the simulator

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"sort"
	"strconv"
)

func (s *Sim) controlHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/info", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, http.StatusOK, map[string]any{"addresses": s.addrs, "thumbprints": s.thumbs,
			"thumbprints_sha256": s.thumbs256, "user": s.user})
	})
	mux.HandleFunc("/log", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			since, _ := strconv.Atoi(r.URL.Query().Get("since"))
			writeJSON(w, http.StatusOK, s.eventsSince(since))
		case http.MethodDelete:
			s.clearEvents()
			writeJSON(w, http.StatusOK, map[string]any{})
		default:
			w.WriteHeader(http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/faults", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
		case http.MethodPost, http.MethodPatch:
			body, _ := io.ReadAll(r.Body)
			if err := s.setFaults(body); err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]any{"error": err.Error()})
				return
			}
		case http.MethodDelete:
			s.resetFaults()
		default:
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		writeJSON(w, http.StatusOK, s.getFaults())
	})
	mux.HandleFunc("/extensions", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			list := s.extensions()
			if list == nil {
				writeJSON(w, http.StatusOK, []any{})
				return
			}
			writeJSON(w, http.StatusOK, list)
		case http.MethodPost:
			var fields ExtensionFields
			if err := json.NewDecoder(r.Body).Decode(&fields); err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]any{"error": err.Error()})
				return
			}
			if err := s.addExtension(fields); err != nil {
				writeJSON(w, http.StatusBadRequest, map[string]any{"error": err.Error()})
				return
			}
			writeJSON(w, http.StatusOK, map[string]any{})
		case http.MethodDelete:
			key := r.URL.Query().Get("key")
			if !s.removeExtension(key) {
				writeJSON(w, http.StatusNotFound, map[string]any{"error": fmt.Sprintf("no extension %q", key)})
				return
			}
			writeJSON(w, http.StatusOK, map[string]any{})
		default:
			w.WriteHeader(http.StatusMethodNotAllowed)
		}
	})
	// The ids of the live REST sessions, to check that a run ended its own; with ?issued=1 every
	// id ever handed out, closed ones too, so that tests can make sure no output shows one.
	mux.HandleFunc("/sessions", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodGet {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		if r.URL.Query().Get("issued") != "" {
			writeJSON(w, http.StatusOK, append([]string{}, s.issuedSessions()...))
			return
		}
		writeJSON(w, http.StatusOK, s.sessionIDs())
	})
	mux.HandleFunc("/shutdown", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		writeJSON(w, http.StatusOK, map[string]any{})
		s.stop()
	})
	return mux
}

func (s *Sim) sessionIDs() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	ids := make([]string, 0, len(s.sessions))
	for id := range s.sessions {
		ids = append(ids, id)
	}
	sort.Strings(ids)
	return ids
}
