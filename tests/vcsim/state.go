package main

// Shared state of one simulator run: the switches that tests flip, the request log they
// read, and the REST sessions. Every field is guarded by Sim.mu.

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"sync"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// Faults are the switches that make the simulator misbehave. The JSON names are the
// control interface's (and the -faults flag's) names; a partial JSON object changes only
// the members it names.
type Faults struct {
	// SOAP
	LoginRefused          bool     `json:"login_refused"`           // Login answers InvalidLogin, whatever the credentials
	SoapDelay             float64  `json:"soap_delay"`              // seconds to wait before answering a SOAP request
	SoapDelayMethods      []string `json:"soap_delay_methods"`      // only these methods are delayed (empty: all)
	NoExtensionManager    bool     `json:"no_extension_manager"`    // the service content names no extension manager
	RegisterFault         bool     `json:"register_fault"`          // RegisterExtension answers a fault
	RegisterFaultVersions []string `json:"register_fault_versions"` // RegisterExtension answers a fault for records of these versions
	ListFault             bool     `json:"list_fault"`              // reading "extensionList" answers a fault
	FindFaultKeys         []string `json:"find_fault_keys"`         // FindExtension answers a fault for these keys
	UnregisterFaultKeys   []string `json:"unregister_fault_keys"`   // UnregisterExtension answers a fault for these keys
	AboutVersion          string   `json:"about_version"`           // non-empty: the version (and API version) the about info gives

	// REST
	RestSessionStatus int    `json:"rest_session_status"`  // non-zero: session creation answers this status
	RestartStatus     int    `json:"restart_status"`       // status of the restart answer (200)
	RestartBody       string `json:"restart_body"`         // body of the restart answer ("")
	RestartClose      bool   `json:"restart_close"`        // close the connection instead of answering the restart
	StatusFailures    int    `json:"status_failures"`      // so many status polls fail before one succeeds
	StatusFailStatus  int    `json:"status_fail_status"`   // status of a failing poll (503)
	StatusHang        bool   `json:"status_hang"`          // status polls get no answer until the caller gives up
	SettingsStatus    int    `json:"settings_status"`      // status of the settings answer (200)
	SettingsBody      string `json:"settings_body"`        // body of the settings answer ("")
	UIState           string `json:"ui_state"`             // the state a status poll gives ("STARTED")
	StatusNoState     bool   `json:"status_without_state"` // status answers name no state at all

	// vsphere-ui and the vSphere Client's deployment of the plug-in (ui.go). Pointers: null is
	// "off", which 0 (at once) is not.
	RestartTimeline *Timeline `json:"restart_timeline"`  // a restart takes this long (off: at once)
	AutoDeployAfter *float64  `json:"auto_deploy_after"` // vCenter 7.0+: deploy so long after RegisterExtension

	// Download site: "valid", "not-found", "empty" (200 with Content-Length 0),
	// "chunked" (a valid index without a declared length), "text-member" (a valid
	// index with an extra top-level text member), "raw" (IndexBody as it is).
	// "redirect" answers IndexRedirectStatus (302 when 0) with IndexRedirectLocation.
	IndexMode             string `json:"index_mode"`
	IndexLatest           string `json:"index_latest"`
	IndexURL              string `json:"index_url"`
	IndexBody             string `json:"index_body"`
	IndexRedirectStatus   int    `json:"index_redirect_status"`
	IndexRedirectLocation string `json:"index_redirect_location"`

	// vCenter answers the requests it names with a redirect instead of serving them.
	Redirect Redirect `json:"redirect"`
}

// Redirect sends chosen vCenter requests elsewhere. Requests names them: "soap" (every SOAP
// call), "soap:<Method>" (one SOAP method), "rest_session" (the REST session path), "restart",
// "status", "settings", or "rest" (those last three). A zero Status switches it off.
type Redirect struct {
	Status   int      `json:"status"`
	Location string   `json:"location"`
	Requests []string `json:"requests"`
}

// applies tells whether the redirect covers a request of that name (and SOAP method).
func (r Redirect) applies(name, soapMethod string) bool {
	if r.Status == 0 {
		return false
	}
	for _, want := range r.Requests {
		switch {
		case want == name:
			return true
		case name == "soap" && want == "soap:"+soapMethod:
			return true
		case want == "rest" && (name == "restart" || name == "status" || name == "settings"):
			return true
		}
	}
	return false
}

// clone copies the switches deeply: a JSON patch decodes into the copy's pointers and slices in
// place, which must not reach the switches it was copied from (the start-up ones among them).
func (f Faults) clone() Faults {
	c := f
	c.SoapDelayMethods = append([]string(nil), f.SoapDelayMethods...)
	c.RegisterFaultVersions = append([]string(nil), f.RegisterFaultVersions...)
	c.FindFaultKeys = append([]string(nil), f.FindFaultKeys...)
	c.UnregisterFaultKeys = append([]string(nil), f.UnregisterFaultKeys...)
	c.Redirect.Requests = append([]string(nil), f.Redirect.Requests...)
	if f.RestartTimeline != nil {
		t := *f.RestartTimeline
		c.RestartTimeline = &t
	}
	if f.AutoDeployAfter != nil {
		d := *f.AutoDeployAfter
		c.AutoDeployAfter = &d
	}
	return c
}

func defaultFaults() Faults {
	return Faults{
		RestartStatus:    200,
		StatusFailStatus: 503,
		SettingsStatus:   200,
		UIState:          "STARTED",
		IndexMode:        "valid",
	}
}

// Event is one entry of the request log.
type Event map[string]any

type Sim struct {
	mu       sync.Mutex
	faults   Faults
	initial  Faults // the switches as the command line set them
	events   []Event
	seq      int
	sessions map[string]string // REST session id -> user
	issued   []string          // every REST session id ever handed out, closed ones too

	user     string
	password string
	filesDir string

	model *simulator.Model
	si    *simulator.ServiceInstance
	em    *ExtensionManager
	about *types.AboutInfo // the about info as the simulator made it

	addrs     map[string]string // role -> listening address
	thumbs    map[string]string // role -> SHA-1 thumbprint of the certificate it presents
	thumbs256 map[string]string // role -> SHA-256 of that certificate, in the same form

	shutdown     chan struct{}
	shutdownOnce sync.Once

	started time.Time // carries the monotonic clock: elapsed times are measured from it

	// What vsphere-ui and the vSphere Client are doing (ui.go).
	ui        *uiRestart // the newest restart that follows restart_timeline; nil: none since start or reset
	deployGen int        // counts what invalidates a pending deployment: a restart, (un)registration, reset
	deployed  bool       // the vSphere Client serves the plug-in of the registered record
}

func newSim(user, password, filesDir string) *Sim {
	return &Sim{
		faults:    defaultFaults(),
		sessions:  map[string]string{},
		user:      user,
		password:  password,
		filesDir:  filesDir,
		addrs:     map[string]string{},
		thumbs:    map[string]string{},
		thumbs256: map[string]string{},
		shutdown:  make(chan struct{}),
		started:   time.Now(),
	}
}

// elapsed is the time since the simulator started, in seconds, on the monotonic clock: the
// wall clock ("time") can be stepped while a test runs, by time synchronisation, so intervals
// between entries are measured on this one.
func (s *Sim) elapsed() float64 { return time.Since(s.started).Seconds() }

// record appends an event to the log and returns its sequence number.
func (s *Sim) record(kind string, e Event) int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.recordLocked(kind, e)
}

// recordLocked is record for a caller that holds s.mu: a change of state and its entry go into
// the log in one step, so no request can see the one without the other.
func (s *Sim) recordLocked(kind string, e Event) int {
	s.seq++
	e["seq"] = s.seq
	e["kind"] = kind
	e["time"] = time.Now().UTC().Format(time.RFC3339Nano)
	e["elapsed"] = s.elapsed()
	s.events = append(s.events, e)
	return s.seq
}

// lastSeq is the sequence number of the newest log entry.
func (s *Sim) lastSeq() int {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.seq
}

// update changes an event already in the log (a request's status is known only once it
// has been answered).
func (s *Sim) update(seq int, fields Event) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.events) - 1; i >= 0; i-- {
		if s.events[i]["seq"] == seq {
			for k, v := range fields {
				s.events[i][k] = v
			}
			return
		}
	}
}

func (s *Sim) eventsSince(since int) []Event {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []Event{}
	for _, e := range s.events {
		if e["seq"].(int) > since {
			copied := Event{}
			for k, v := range e {
				copied[k] = v
			}
			out = append(out, copied)
		}
	}
	return out
}

func (s *Sim) clearEvents() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.events = nil
}

func (s *Sim) getFaults() Faults {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.faults
}

// setFaults lays a partial JSON object over the current switches.
func (s *Sim) setFaults(patch []byte) error {
	s.mu.Lock()
	f := s.faults.clone()
	err := json.Unmarshal(patch, &f)
	if err == nil {
		s.faults = f
	}
	s.mu.Unlock()
	if err == nil {
		s.applyServiceContent()
	}
	return err
}

// resetFaults returns to the start-up switches and forgets the modelled restart: vsphere-ui is
// up as ui_state says, and the plug-in counts as deployed when its key is registered.
func (s *Sim) resetFaults() {
	_, registered := s.findExtension(currentKey)
	s.mu.Lock()
	s.faults = s.initial.clone()
	s.forgetRestartLocked()
	s.deployGen++
	s.deployed = registered
	s.recordLocked("reset", Event{})
	s.mu.Unlock()
	s.applyServiceContent()
}

// takeStatusFailure reports whether this status poll is to fail, counting it down.
func (s *Sim) takeStatusFailure() (bool, int) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.faults.StatusFailures > 0 {
		s.faults.StatusFailures--
		return true, s.faults.StatusFailStatus
	}
	return false, 0
}

func (s *Sim) newSession(user string) string {
	buf := make([]byte, 16)
	if _, err := rand.Read(buf); err != nil {
		panic(err)
	}
	id := hex.EncodeToString(buf)
	s.mu.Lock()
	s.sessions[id] = user
	s.issued = append(s.issued, id)
	s.mu.Unlock()
	return id
}

func (s *Sim) sessionUser(id string) (string, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	u, ok := s.sessions[id]
	return u, ok
}

func (s *Sim) issuedSessions() []string {
	s.mu.Lock()
	defer s.mu.Unlock()
	return append([]string(nil), s.issued...)
}

// stopping is closed when the simulator shuts down, so held requests let go.
func (s *Sim) stopping() <-chan struct{} { return s.shutdown }

func (s *Sim) stop() { s.shutdownOnce.Do(func() { close(s.shutdown) }) }

func (s *Sim) dropSession(id string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	delete(s.sessions, id)
}

func contains(list []string, v string) bool {
	for _, x := range list {
		if x == v {
			return true
		}
	}
	return false
}
