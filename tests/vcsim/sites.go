package main

// The peers around vCenter: the download site with its index, a custom package server,
// the plain listener on vCenter's port 80, and the vSphere Client's fetch of the
// registered package.

import (
	"context"
	"crypto/sha1"
	"crypto/sha256"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"path"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"
)

const indexPath = "/plugin/brn/server.json"

// thumbprint is the SHA-1 of a DER certificate as upper-case hex pairs joined by ":".
func thumbprint(der []byte) string {
	sum := sha1.Sum(der)
	return hexPairs(sum[:])
}

// thumbprint256 is the same with SHA-256.
func thumbprint256(der []byte) string {
	sum := sha256.Sum256(der)
	return hexPairs(sum[:])
}

func hexPairs(sum []byte) string {
	pairs := make([]string, len(sum))
	for i, b := range sum {
		pairs[i] = fmt.Sprintf("%02X", b)
	}
	return strings.Join(pairs, ":")
}

func (s *Sim) indexBody(f Faults) string {
	valid := func(extra map[string]any) string {
		index := map[string]any{"server": map[string]any{"latest": f.IndexLatest, "url": f.IndexURL}}
		for k, v := range extra {
			index[k] = v
		}
		b, _ := json.Marshal(index)
		return string(b)
	}
	switch f.IndexMode {
	case "text-member":
		return valid(map[string]any{"notice": "maintenance on Sunday"})
	case "raw":
		return f.IndexBody
	default:
		return valid(nil)
	}
}

// serveIndex answers an index request. Only the download site misbehaves as the switches
// say; a package server answers the valid index (it is where a redirect may lead).
func (s *Sim) serveIndex(w http.ResponseWriter, role string) {
	f := s.getFaults()
	if role != "download" {
		f.IndexMode = "valid"
	}
	switch f.IndexMode {
	case "redirect":
		status := f.IndexRedirectStatus
		if status == 0 {
			status = http.StatusFound
		}
		w.Header().Set("Location", f.IndexRedirectLocation)
		w.Header().Set("Content-Length", "0")
		w.WriteHeader(status)
	case "not-found":
		http.NotFound(w, nil)
	case "empty":
		w.Header().Set("Content-Length", "0")
		w.WriteHeader(http.StatusOK)
	case "chunked":
		body := s.indexBody(f)
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(http.StatusOK)
		// Two flushed writes: the answer goes out chunked, with no declared length.
		half := len(body) / 2
		_, _ = io.WriteString(w, body[:half])
		w.(http.Flusher).Flush()
		_, _ = io.WriteString(w, body[half:])
		w.(http.Flusher).Flush()
	default:
		body := s.indexBody(f)
		w.Header().Set("Content-Type", "application/json")
		w.Header().Set("Content-Length", fmt.Sprint(len(body)))
		w.WriteHeader(http.StatusOK)
		_, _ = io.WriteString(w, body)
	}
}

func (s *Sim) hasFile(name string) bool {
	if s.filesDir == "" {
		return false
	}
	_, err := os.Stat(filepath.Join(s.filesDir, name))
	return err == nil
}

// serveFile answers with the file of the same base name in the files directory.
func (s *Sim) serveFile(w http.ResponseWriter, r *http.Request) {
	name := path.Base(r.URL.Path)
	if s.filesDir == "" || name == "/" || name == "." || name == ".." {
		http.NotFound(w, r)
		return
	}
	data, err := os.ReadFile(filepath.Join(s.filesDir, name))
	if err != nil {
		http.NotFound(w, r)
		return
	}
	w.Header().Set("Content-Type", "application/zip")
	w.Header().Set("Content-Length", fmt.Sprint(len(data)))
	w.WriteHeader(http.StatusOK)
	if r.Method != http.MethodHead {
		_, _ = w.Write(data)
	}
}

func (s *Sim) siteHandler(role string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		e := s.baseEvent(role, r)
		seq := s.record("http", e)
		rec := s.recorder(w, seq)
		defer rec.finish()
		if r.Method != http.MethodGet && r.Method != http.MethodHead {
			rec.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		if role == "download" && r.URL.Path == indexPath {
			s.serveIndex(rec, role)
			return
		}
		if role != "download" && path.Base(r.URL.Path) == "server.json" && !s.hasFile("server.json") {
			s.serveIndex(rec, role)
			return
		}
		s.serveFile(rec, r)
	})
}

// holdListener accepts connections and keeps them open, saying nothing, until close.
type holdListener struct {
	ln    net.Listener
	mu    sync.Mutex
	conns []net.Conn
}

func (s *Sim) startHold(addr string) (*holdListener, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	h := &holdListener{ln: ln}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			seq := s.record("tcp", Event{"role": "vcenter-http", "remote": c.RemoteAddr().String(), "local": c.LocalAddr().String()})
			h.mu.Lock()
			h.conns = append(h.conns, c)
			h.mu.Unlock()
			// The caller holds the connection open for a while; when it lets go, note how far
			// the log had got, so tests can tell which requests came while it was open.
			go func() {
				_, _ = io.Copy(io.Discard, c)
				s.update(seq, Event{"closed_after_seq": s.lastSeq()})
			}()
		}
	}()
	return h, nil
}

func (h *holdListener) close() {
	_ = h.ln.Close()
	h.mu.Lock()
	defer h.mu.Unlock()
	for _, c := range h.conns {
		_ = c.Close()
	}
}

var errNotLoopback = errors.New("refusing to connect outside the loopback network")

// loopbackOnly stops any connection that would leave the machine.
func loopbackOnly(network, address string, _ syscall.RawConn) error {
	host, _, err := net.SplitHostPort(address)
	if err != nil {
		return err
	}
	ip := net.ParseIP(host)
	if ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("%w: %s", errNotLoopback, address)
	}
	return nil
}

// fetchPlugin does what the vSphere Client does before it deploys the plug-in (when it starts,
// or after a registration on vCenter 7.0 and later): download the package of the registered
// extension from its server URL, trusting the server only when its certificate has the
// registered thumbprint. The outcome goes into the log, with the fields of e, unless current,
// asked under Sim.mu, says the fetch was overtaken meanwhile (it then reports failure). It
// reports whether it got the package.
func (s *Sim) fetchPlugin(e Event, current func() bool) bool {
	e["key"] = currentKey
	ext, ok := s.findExtension(currentKey)
	switch {
	case !ok:
		e["result"] = "no-extension"
	case len(ext.Server) == 0:
		e["result"] = "no-server"
	default:
		server := ext.Server[0]
		e["url"] = server.Url
		e["thumbprint_registered"] = server.ServerThumbprint
		s.download(server.Url, server.ServerThumbprint, e)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if current != nil && !current() {
		return false
	}
	s.recordLocked("plugin_fetch", e)
	return e["result"] == "ok"
}

func (s *Sim) download(url, registered string, e Event) {
	var presented string
	// Names resolve through the hosts file only: no query leaves the machine either.
	resolver := &net.Resolver{PreferGo: true, Dial: func(ctx context.Context, network, address string) (net.Conn, error) {
		return nil, fmt.Errorf("%w: no name server is asked (%s)", errNotLoopback, address)
	}}
	dialer := &net.Dialer{Timeout: 5 * time.Second, Control: loopbackOnly, Resolver: resolver}
	transport := &http.Transport{
		Proxy:       nil,
		DialContext: dialer.DialContext,
		TLSClientConfig: &tls.Config{
			// The registered thumbprint is the trust, as in the vSphere Client.
			InsecureSkipVerify: true,
			VerifyConnection: func(cs tls.ConnectionState) error {
				if len(cs.PeerCertificates) == 0 {
					return errors.New("the server presented no certificate")
				}
				presented = thumbprint(cs.PeerCertificates[0].Raw)
				if presented != registered {
					return fmt.Errorf("certificate thumbprint %s is not the registered %q", presented, registered)
				}
				return nil
			},
		},
	}
	defer transport.CloseIdleConnections()
	client := &http.Client{Transport: transport, Timeout: 10 * time.Second}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	req, err := http.NewRequestWithContext(ctx, http.MethodGet, url, nil)
	if err != nil {
		e["result"] = "error"
		e["error"] = err.Error()
		return
	}
	resp, err := client.Do(req)
	if presented != "" {
		e["thumbprint_presented"] = presented
	}
	if err != nil {
		e["result"] = "error"
		e["error"] = err.Error()
		return
	}
	defer resp.Body.Close()
	e["status"] = resp.StatusCode
	h := sha256.New()
	n, err := io.Copy(h, resp.Body)
	if err != nil {
		e["result"] = "error"
		e["error"] = err.Error()
		return
	}
	if resp.StatusCode != http.StatusOK {
		e["result"] = "error"
		e["error"] = resp.Status
		return
	}
	e["result"] = "ok"
	e["sha256"] = hex.EncodeToString(h.Sum(nil))
	e["size"] = n
}
