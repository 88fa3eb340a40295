package main

// The catcher: where a redirect can point. It serves nothing and records everything that
// arrives, so a test can tell whether a client followed a redirect and what it carried
// along (credentials, session ids, the password in a re-sent body).

import (
	"crypto/tls"
	"encoding/base64"
	"html"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"strings"
)

// loggingListener records every accepted connection, before any TLS or HTTP: a client that
// connects and then gives up still shows.
type loggingListener struct {
	net.Listener
	sim  *Sim
	role string
}

func (l *loggingListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err == nil {
		l.sim.record("catch_conn", Event{"role": l.role, "remote": c.RemoteAddr().String()})
	}
	return c, err
}

// startCatcher listens on addr, over TLS when a certificate is given, plain HTTP otherwise.
func (s *Sim) startCatcher(role, addr, certFile, keyFile string) (*http.Server, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	s.addrs[role] = ln.Addr().String()
	srv := &http.Server{Handler: s.catcherHandler(role), ErrorLog: log.New(os.Stderr, role+": ", 0)}
	var serving net.Listener = &loggingListener{Listener: ln, sim: s, role: role}
	if certFile != "" || keyFile != "" {
		cert, err := loadCert(certFile, keyFile, role)
		if err != nil {
			_ = ln.Close()
			return nil, err
		}
		s.thumbs[role] = thumbprint(cert.Certificate[0])
		s.thumbs256[role] = thumbprint256(cert.Certificate[0])
		srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}}
		serving = tls.NewListener(serving, srv.TLSConfig)
	}
	go func() { _ = srv.Serve(serving) }()
	return srv, nil
}

func (s *Sim) catcherHandler(role string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		body, _ := io.ReadAll(io.LimitReader(r.Body, 1<<20))
		_ = r.Body.Close()
		e := s.baseEvent(role, r)
		_, hasAuth := r.Header["Authorization"]
		e["authorization"] = hasAuth
		e["cookies"] = len(r.Cookies())
		e["session_header"] = r.Header.Get(sessionHeader) != ""
		e["body_length"] = len(body)
		e["password_seen"] = s.carriesPassword(r, body)
		e["session_seen"] = s.carriesSession(r, body)
		if call := parseSOAP(body); call.Method != "" {
			e["soap_method"] = call.Method
		}
		e["status"] = http.StatusNotFound
		s.record("catch", e)
		http.Error(w, "caught", http.StatusNotFound)
	})
}

// requestTexts is every place a client could put a secret: the target, each header value
// (a Basic credential decoded as well) and the body.
func requestTexts(r *http.Request, body []byte) []string {
	texts := []string{r.URL.String(), string(body)}
	if u, err := url.QueryUnescape(r.URL.RawQuery); err == nil {
		texts = append(texts, u)
	}
	for _, values := range r.Header {
		for _, v := range values {
			texts = append(texts, v)
			if scheme, token, ok := strings.Cut(v, " "); ok && strings.EqualFold(scheme, "Basic") {
				if raw, err := base64.StdEncoding.DecodeString(strings.TrimSpace(token)); err == nil {
					texts = append(texts, string(raw))
				}
			}
		}
	}
	return texts
}

func containsAny(texts []string, needles ...string) bool {
	for _, t := range texts {
		for _, n := range needles {
			if n != "" && strings.Contains(t, n) {
				return true
			}
		}
	}
	return false
}

func (s *Sim) carriesPassword(r *http.Request, body []byte) bool {
	// As written, XML-escaped (a SOAP body) or form-escaped.
	return containsAny(requestTexts(r, body), s.password, html.EscapeString(s.password), url.QueryEscape(s.password))
}

func (s *Sim) carriesSession(r *http.Request, body []byte) bool {
	return containsAny(requestTexts(r, body), s.issuedSessions()...)
}
