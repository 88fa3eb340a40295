package main

// The vCenter's HTTPS front: every request is logged, SOAP calls can be delayed or
// refused, and the REST endpoints the plug-in lifecycle uses are served here (session,
// vsphere-ui restart and status, the plug-in's settings endpoint).

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"reflect"
	"regexp"
	"strings"
	"time"

	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"
)

const (
	sessionHeader   = "vmware-api-session-id"
	restSessionPath = "/rest/com/vmware/cis/session"
	restartPath     = "/rest/vcenter/services/vsphere-ui/restart"
	statusPath      = "/rest/vcenter/services/vsphere-ui"
	settingsPath    = "/ui/brn/rest/services/upload_config"
	currentKey      = "com.brivane.brn"
)

// statusRecorder remembers the status a handler answered with and writes it, with the time of the
// answer, into the request's log entry before the answer leaves: a caller that has read its answer
// finds both logged. (A wait that starts on an answer is timed from "answered_elapsed", not from
// the request's arrival: the handler may take a while, a restart's package download for one.)
type statusRecorder struct {
	http.ResponseWriter
	status     int
	sim        *Sim
	seq        int
	unanswered bool // the request ends without an answer (see noAnswer)
}

// recorder wraps w for the request logged under seq.
func (s *Sim) recorder(w http.ResponseWriter, seq int) *statusRecorder {
	return &statusRecorder{ResponseWriter: w, sim: s, seq: seq}
}

func (r *statusRecorder) WriteHeader(code int) {
	if r.status == 0 {
		r.status = code
		r.sim.update(r.seq, Event{"status": code, "answered_elapsed": r.sim.elapsed()})
	}
	r.ResponseWriter.WriteHeader(code)
}

// finish, deferred by every handler, answers 200 where the handler wrote nothing, as net/http
// would after it returns, but through WriteHeader, so the status is logged first.
func (r *statusRecorder) finish() {
	if r.status == 0 && !r.unanswered {
		r.WriteHeader(http.StatusOK)
	}
}

// noAnswer logs, with status 0, a request that gets no answer (its connection closed, or held
// until the caller left), before the caller can see that end.
func (r *statusRecorder) noAnswer(fields Event) {
	r.unanswered = true
	fields["status"] = 0
	r.sim.update(r.seq, fields)
}

func (r *statusRecorder) Flush() {
	if f, ok := r.ResponseWriter.(http.Flusher); ok {
		f.Flush()
	}
}

func (r *statusRecorder) Write(b []byte) (int, error) {
	if r.status == 0 {
		r.WriteHeader(http.StatusOK)
	}
	return r.ResponseWriter.Write(b)
}

// requestHeaders copies the headers for the log, hiding credentials and session ids.
func (s *Sim) requestHeaders(r *http.Request) map[string]string {
	out := map[string]string{}
	for name, values := range r.Header {
		v := strings.Join(values, ", ")
		switch strings.ToLower(name) {
		case "authorization":
			v = "(hidden)"
		case sessionHeader:
			if _, ok := s.sessionUser(v); ok {
				v = "(valid session)"
			} else {
				v = "(unknown session)"
			}
		case "cookie":
			v = "(" + fmt.Sprint(len(r.Cookies())) + " cookies)"
		}
		out[strings.ToLower(name)] = v
	}
	out["host"] = r.Host
	if r.ContentLength >= 0 {
		out["content-length"] = fmt.Sprint(r.ContentLength)
	}
	if len(r.TransferEncoding) > 0 {
		out["transfer-encoding"] = strings.Join(r.TransferEncoding, ", ")
	}
	return out
}

func (s *Sim) baseEvent(role string, r *http.Request) Event {
	return Event{
		"role":    role,
		"method":  r.Method,
		"path":    r.URL.Path,
		"query":   r.URL.RawQuery,
		"headers": s.requestHeaders(r),
		"remote":  r.RemoteAddr,
	}
}

func (s *Sim) vcenterHandler(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		switch r.URL.Path {
		case "/sdk":
			s.serveSOAP(w, r, next)
		case restSessionPath:
			s.serveRestSession(w, r)
		case restartPath:
			s.serveRestart(w, r)
		case statusPath:
			s.serveStatus(w, r)
		case settingsPath:
			s.serveSettings(w, r)
		default:
			e := s.baseEvent("vcenter", r)
			seq := s.record("http", e)
			rec := s.recorder(w, seq)
			if strings.HasPrefix(r.URL.Path, "/rest/") || strings.HasPrefix(r.URL.Path, "/ui/") {
				writeJSON(rec, http.StatusNotFound, map[string]any{"type": "com.vmware.vapi.std.errors.not_found"})
			} else {
				next.ServeHTTP(rec, r)
			}
			rec.finish()
		}
	})
}

// --- SOAP ---

// soapCall is what the log keeps of a SOAP request.
type soapCall struct {
	Method   string
	Fields   map[string]string // text of the method's direct children (_this, extensionKey, ...)
	PathSets []string
}

func parseSOAP(body []byte) soapCall {
	call := soapCall{Fields: map[string]string{}}
	d := xml.NewDecoder(bytes.NewReader(body))
	depth, bodyDepth, methodDepth := 0, -1, -1
	var current string
	var text strings.Builder
	for {
		tok, err := d.Token()
		if err != nil {
			break
		}
		switch t := tok.(type) {
		case xml.StartElement:
			depth++
			switch {
			case bodyDepth < 0 && t.Name.Local == "Body":
				bodyDepth = depth
			case bodyDepth >= 0 && methodDepth < 0 && depth == bodyDepth+1:
				methodDepth = depth
				call.Method = t.Name.Local
			}
			current = t.Name.Local
			text.Reset()
		case xml.CharData:
			text.Write(t)
		case xml.EndElement:
			if methodDepth >= 0 && depth == methodDepth+1 {
				if _, seen := call.Fields[t.Name.Local]; !seen {
					call.Fields[t.Name.Local] = text.String()
				}
			}
			if t.Name.Local == "pathSet" && current == "pathSet" {
				call.PathSets = append(call.PathSets, text.String())
			}
			depth--
			text.Reset()
		}
	}
	return call
}

var passwordElement = regexp.MustCompile(`(?s)(<(?:[A-Za-z0-9_]+:)?password(?:\s[^>]*)?>).*?(</(?:[A-Za-z0-9_]+:)?password>)`)

func (s *Sim) serveSOAP(w http.ResponseWriter, r *http.Request, next http.Handler) {
	body, err := io.ReadAll(r.Body)
	_ = r.Body.Close()
	if err != nil {
		w.WriteHeader(http.StatusBadRequest)
		return
	}
	call := parseSOAP(body)
	e := s.baseEvent("vcenter", r)
	e["soap_method"] = call.Method
	e["this"] = call.Fields["_this"]
	if k, ok := call.Fields["extensionKey"]; ok {
		e["key"] = k
	}
	if call.Method == "Login" {
		e["user"] = call.Fields["userName"]
		e["locale"] = call.Fields["locale"]
	}
	if len(call.PathSets) > 0 {
		e["path_set"] = call.PathSets
	}
	e["body"] = passwordElement.ReplaceAllString(string(body), "${1}(hidden)${2}")
	seq := s.record("soap", e)
	rec := s.recorder(w, seq)

	f := s.getFaults()
	if f.SoapDelay > 0 && (len(f.SoapDelayMethods) == 0 || contains(f.SoapDelayMethods, call.Method)) {
		s.update(seq, Event{"delayed": f.SoapDelay})
		select {
		case <-time.After(time.Duration(f.SoapDelay * float64(time.Second))):
		case <-r.Context().Done():
			rec.noAnswer(Event{"error": "client went away"})
			return
		case <-s.stopping():
			return
		}
	}

	switch {
	case f.Redirect.applies("soap", call.Method):
		s.redirect(rec, seq, f.Redirect)
	case f.LoginRefused && call.Method == "Login":
		s.update(seq, Event{"fault": "InvalidLogin"})
		writeSOAPFault(rec, "Cannot complete login due to an incorrect user name or password.", &types.InvalidLogin{})
	case f.ListFault && contains(call.PathSets, "extensionList"):
		s.update(seq, Event{"fault": "SystemError"})
		writeSOAPFault(rec, "Simulated failure reading extensionList", &types.SystemError{Reason: "simulated"})
	default:
		r.Body = io.NopCloser(bytes.NewReader(body))
		r.ContentLength = int64(len(body))
		next.ServeHTTP(rec, r)
	}
	rec.finish()
}

// The envelope in the same shape as the stock simulator's faults.
type soapEnvelope struct {
	XMLName xml.Name    `xml:"soapenv:Envelope"`
	Enc     string      `xml:"xmlns:soapenc,attr"`
	Env     string      `xml:"xmlns:soapenv,attr"`
	XSD     string      `xml:"xmlns:xsd,attr"`
	XSI     string      `xml:"xmlns:xsi,attr"`
	Body    interface{} `xml:"soapenv:Body"`
}

type faultDetail struct {
	Fault types.AnyType
}

type soapFault struct {
	XMLName xml.Name `xml:"soapenv:Fault"`
	Code    string   `xml:"faultcode"`
	String  string   `xml:"faultstring"`
	Detail  struct {
		Fault *faultDetail
	} `xml:"detail"`
}

func (d *faultDetail) MarshalXML(e *xml.Encoder, start xml.StartElement) error {
	kind := reflect.TypeOf(d.Fault).Elem().Name()
	start.Name.Local = kind + "Fault"
	start.Attr = append(start.Attr,
		xml.Attr{Name: xml.Name{Local: "xmlns"}, Value: "urn:vim25"},
		xml.Attr{Name: xml.Name{Local: "xsi:type"}, Value: kind})
	return e.EncodeElement(d.Fault, start)
}

func writeSOAPFault(w http.ResponseWriter, msg string, fault types.BaseMethodFault) {
	f := &soapFault{Code: "ServerFaultCode", String: msg}
	f.Detail.Fault = &faultDetail{Fault: fault}
	var out bytes.Buffer
	out.WriteString(xml.Header)
	err := xml.NewEncoder(&out).Encode(&soapEnvelope{
		Enc:  "http://schemas.xmlsoap.org/soap/encoding/",
		Env:  "http://schemas.xmlsoap.org/soap/envelope/",
		XSD:  "http://www.w3.org/2001/XMLSchema",
		XSI:  "http://www.w3.org/2001/XMLSchema-instance",
		Body: struct{ Fault *soapFault }{f},
	})
	if err != nil {
		w.WriteHeader(http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "text/xml; charset=utf-8")
	w.WriteHeader(http.StatusInternalServerError)
	_, _ = w.Write(out.Bytes())
}

// --- REST ---

func writeJSON(w http.ResponseWriter, status int, v any) {
	b, _ := json.Marshal(v)
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Content-Length", fmt.Sprint(len(b)))
	w.WriteHeader(status)
	_, _ = w.Write(b)
}

// redirect answers with the switch's status and Location, and no body.
func (s *Sim) redirect(w http.ResponseWriter, seq int, r Redirect) {
	s.update(seq, Event{"redirected": r.Location})
	w.Header().Set("Location", r.Location)
	w.Header().Set("Content-Length", "0")
	w.WriteHeader(r.Status)
}

func unauthenticated(w http.ResponseWriter) {
	writeJSON(w, http.StatusUnauthorized, map[string]any{
		"type":  "com.vmware.vapi.std.errors.unauthenticated",
		"value": map[string]any{"messages": []any{}},
	})
}

// sessionState tells how a REST request identified its session: "valid", "unknown"
// (a header with an id that no session has) or "absent".
func (s *Sim) sessionState(r *http.Request) string {
	id := r.Header.Get(sessionHeader)
	if id == "" {
		return "absent"
	}
	if _, ok := s.sessionUser(id); ok {
		return "valid"
	}
	return "unknown"
}

func (s *Sim) restEvent(r *http.Request) (Event, []byte) {
	body, _ := io.ReadAll(r.Body)
	_ = r.Body.Close()
	e := s.baseEvent("vcenter", r)
	e["session"] = s.sessionState(r)
	_, cookieErr := r.Cookie(sessionHeader)
	e["session_cookie"] = cookieErr == nil
	e["body"] = string(body)
	return e, body
}

func (s *Sim) serveRestSession(w http.ResponseWriter, r *http.Request) {
	e, _ := s.restEvent(r)
	user, pass, hasAuth := r.BasicAuth()
	authOK := hasAuth && user == s.user && pass == s.password
	e["auth_user"] = user
	e["auth_ok"] = authOK
	e["use_header_authn"] = r.Header.Get("vmware-use-header-authn")
	seq := s.record("rest", e)
	rec := s.recorder(w, seq)
	defer rec.finish()

	if f := s.getFaults(); f.Redirect.applies("rest_session", "") {
		s.redirect(rec, seq, f.Redirect)
		return
	}
	switch r.Method {
	case http.MethodPost:
		if st := s.getFaults().RestSessionStatus; st != 0 {
			writeJSON(rec, st, map[string]any{"type": "com.vmware.vapi.std.errors.service_unavailable"})
			return
		}
		if !authOK {
			unauthenticated(rec)
			return
		}
		id := s.newSession(user)
		if !strings.EqualFold(r.Header.Get("vmware-use-header-authn"), "true") {
			http.SetCookie(rec, &http.Cookie{Name: sessionHeader, Value: id, Path: "/rest"})
		}
		writeJSON(rec, http.StatusOK, map[string]any{"value": id})
	case http.MethodGet:
		u, ok := s.sessionUser(r.Header.Get(sessionHeader))
		if !ok {
			unauthenticated(rec)
			return
		}
		writeJSON(rec, http.StatusOK, map[string]any{"value": map[string]any{"user": u}})
	case http.MethodDelete:
		if _, ok := s.sessionUser(r.Header.Get(sessionHeader)); !ok {
			unauthenticated(rec)
			return
		}
		s.dropSession(r.Header.Get(sessionHeader))
		rec.WriteHeader(http.StatusOK)
	default:
		rec.WriteHeader(http.StatusMethodNotAllowed)
	}
}

func (s *Sim) serveRestart(w http.ResponseWriter, r *http.Request) {
	e, _ := s.restEvent(r)
	seq := s.record("rest", e)
	rec := s.recorder(w, seq)
	defer rec.finish()

	f := s.getFaults()
	if f.Redirect.applies("restart", "") {
		s.redirect(rec, seq, f.Redirect)
		return
	}
	if r.Method != http.MethodPost {
		rec.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	if e["session"] != "valid" {
		unauthenticated(rec)
		return
	}
	// Without a timeline the vSphere Client loads the registered plug-in while it starts
	// again, before the answer: the outcome is in the log by the time the caller goes on. A
	// timed restart begins as the answer goes out, and its steps come later.
	begin := func() {}
	if f.RestartClose || (f.RestartStatus >= 200 && f.RestartStatus < 300) {
		if f.RestartTimeline == nil {
			s.restartAtOnce()
		} else {
			timeline := *f.RestartTimeline
			begin = func() { s.restartWithTimeline(timeline) }
		}
	}
	if f.RestartClose {
		if hj, ok := w.(http.Hijacker); ok {
			if conn, _, err := hj.Hijack(); err == nil {
				begin()
				// Logged first: the caller sees the connection end and may read the log at once.
				rec.noAnswer(Event{"closed": true})
				_ = conn.Close()
				return
			}
		}
	}
	begin()
	if f.RestartBody != "" {
		rec.Header().Set("Content-Type", "application/json")
	}
	if f.RestartStatus == http.StatusNoContent {
		rec.WriteHeader(f.RestartStatus)
		return
	}
	rec.Header().Set("Content-Length", fmt.Sprint(len(f.RestartBody)))
	rec.WriteHeader(f.RestartStatus)
	_, _ = io.WriteString(rec, f.RestartBody)
}

func (s *Sim) serveStatus(w http.ResponseWriter, r *http.Request) {
	e, _ := s.restEvent(r)
	seq := s.record("rest", e)
	rec := s.recorder(w, seq)
	defer rec.finish()

	f := s.getFaults()
	if f.Redirect.applies("status", "") {
		s.redirect(rec, seq, f.Redirect)
		return
	}
	if r.Method != http.MethodGet {
		rec.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	if e["session"] != "valid" {
		unauthenticated(rec)
		return
	}
	if f.StatusHang {
		// vsphere-ui that never comes back: hold the request, answering nothing, until the
		// caller gives up or the simulator stops.
		s.update(seq, Event{"held": true})
		select {
		case <-r.Context().Done():
			rec.noAnswer(Event{"error": "client went away"})
		case <-s.stopping():
			rec.noAnswer(Event{"error": "simulator stopped"})
		}
		return
	}
	if fail, status := s.takeStatusFailure(); fail {
		writeJSON(rec, status, map[string]any{"type": "com.vmware.vapi.std.errors.service_unavailable"})
		return
	}
	state, health := s.uiStatus(f)
	value := map[string]any{"name_key": "cis.vsphere-ui.ServiceName", "startup_type": "AUTOMATIC",
		"health": health, "state": state}
	if f.StatusNoState {
		delete(value, "state")
	}
	writeJSON(rec, http.StatusOK, map[string]any{"value": value})
}

func (s *Sim) serveSettings(w http.ResponseWriter, r *http.Request) {
	e, _ := s.restEvent(r)
	seq := s.record("settings", e)
	rec := s.recorder(w, seq)
	defer rec.finish()

	f := s.getFaults()
	if f.Redirect.applies("settings", "") {
		s.redirect(rec, seq, f.Redirect)
		return
	}
	if r.Method != http.MethodPut {
		rec.WriteHeader(http.StatusMethodNotAllowed)
		return
	}
	if e["session"] != "valid" {
		unauthenticated(rec)
		return
	}
	if s.answerWithoutPlugin(rec, seq) {
		return
	}
	rec.Header().Set("Content-Length", fmt.Sprint(len(f.SettingsBody)))
	rec.WriteHeader(f.SettingsStatus)
	_, _ = io.WriteString(rec, f.SettingsBody)
}
