package main

// vsphere-ui as a service that takes its time to restart, and the vSphere Client's deployment of
// the plug-in: after a restart, or in the background after a registration, as vCenter 7.0 and
// later do. The settings endpoint belongs to the deployed plug-in, so its answers follow both.
//
// Every change of state is made under Sim.mu together with its log entry. A restart's steps run
// on one goroutine that a newer restart or a reset cancels; each step, and each deployment, also
// checks under the lock that it is still current, since a cancel can race with a timer that fired.

import (
	"fmt"
	"net/http"
	"time"
)

const (
	stateStopping = "STOPPING"
	stateStopped  = "STOPPED"
	stateStarting = "STARTING"
	stateStarted  = "STARTED"

	// What vCenter's reverse proxy answers while vsphere-ui is down.
	proxyUnavailableBody = "upstream connect error or disconnect/reset before headers. reset reason: connection failure"
)

// Timeline is how a restart of vsphere-ui goes, in seconds from its answer: STOPPING until
// StoppedAfter, STOPPED until StartingAfter, STARTING until StartedAfter (for good when that is
// negative), then STARTED. At StartedAfter the vSphere Client fetches the registered package;
// if that worked, the plug-in is deployed DeployAfter seconds later.
type Timeline struct {
	StoppedAfter  float64 `json:"stopped_after"`
	StartingAfter float64 `json:"starting_after"`
	StartedAfter  float64 `json:"started_after"`
	DeployAfter   float64 `json:"deploy_after"`
}

// uiRestart is one restart that follows a timeline.
type uiRestart struct {
	state  string
	cancel chan struct{} // closed when a newer restart or a reset replaces it
}

func seconds(v float64) time.Duration { return time.Duration(v * float64(time.Second)) }

// forgetRestartLocked drops the modelled restart: vsphere-ui is as ui_state says again, and the
// steps still pending do nothing.
func (s *Sim) forgetRestartLocked() {
	if s.ui != nil {
		close(s.ui.cancel)
		s.ui = nil
	}
}

// restartAtOnce is a restart without a timeline: vsphere-ui is back before the answer goes out,
// and the vSphere Client has fetched the registered package, which it deploys if that worked.
func (s *Sim) restartAtOnce() {
	s.mu.Lock()
	s.forgetRestartLocked()
	s.deployGen++
	s.deployed = false
	gen := s.deployGen
	s.recordLocked("restart", Event{})
	s.mu.Unlock()
	if s.fetchPlugin(Event{"cause": "restart"}, nil) {
		s.markDeployed(gen, Event{"cause": "restart"})
	}
}

// restartWithTimeline starts a restart that follows tl, timed from now (the caller answers the
// request right after).
func (s *Sim) restartWithTimeline(tl Timeline) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.forgetRestartLocked()
	s.deployGen++
	s.deployed = false
	r := &uiRestart{state: stateStopping, cancel: make(chan struct{})}
	s.ui = r
	e := Event{"timeline": tl}
	seq := s.recordLocked("restart", e)
	// The timeline counts from the very moment the log gives the restart, on the same clock.
	start := s.started.Add(seconds(e["elapsed"].(float64)))
	s.recordLocked("ui_state", Event{"state": stateStopping, "restart_seq": seq})
	go s.runTimeline(r, tl, start, seq)
}

func (s *Sim) runTimeline(r *uiRestart, tl Timeline, start time.Time, seq int) {
	// Deadlines are absolute: a late step does not push the later ones back, and a timeline
	// whose times are out of order still walks its states in order.
	wait := func(after float64) bool {
		t := time.NewTimer(time.Until(start.Add(seconds(after))))
		defer t.Stop()
		select {
		case <-t.C:
			return true
		case <-r.cancel:
			return false
		case <-s.stopping():
			return false
		}
	}
	step := func(state string) (gen int, current bool) {
		s.mu.Lock()
		defer s.mu.Unlock()
		if s.ui != r {
			return 0, false
		}
		r.state = state
		s.recordLocked("ui_state", Event{"state": state, "restart_seq": seq})
		return s.deployGen, true
	}
	if !wait(tl.StoppedAfter) {
		return
	}
	if _, ok := step(stateStopped); !ok || !wait(tl.StartingAfter) {
		return
	}
	if _, ok := step(stateStarting); !ok || tl.StartedAfter < 0 || !wait(tl.StartedAfter) {
		return
	}
	// The deployment is of the record registered now: an unregistration or a registration
	// after this point makes it void (deployGen moves on).
	gen, ok := step(stateStarted)
	if !ok {
		return
	}
	if !s.fetchPlugin(Event{"cause": "restart", "restart_seq": seq}, func() bool { return s.ui == r }) {
		return
	}
	if wait(tl.StartedAfter + tl.DeployAfter) {
		s.markDeployed(gen, Event{"cause": "restart", "restart_seq": seq})
	}
}

// markDeployed deploys the plug-in unless something invalidated the deployment gen was for, and
// logs it with the fields of e.
func (s *Sim) markDeployed(gen int, e Event) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.deployGen != gen {
		return
	}
	s.deployed = true
	e["key"] = currentKey
	s.recordLocked("plugin_deployed", e)
}

// extensionRegistered follows a successful RegisterExtension (called under the extension
// manager's lock). vCenter 7.0 and later deploy the plug-in in the background; before that,
// nothing happens until vsphere-ui restarts.
func (s *Sim) extensionRegistered(key string) {
	if key != currentKey {
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.faults.AutoDeployAfter == nil {
		return
	}
	s.deployGen++
	s.deployed = false
	go s.deployInBackground(s.deployGen, *s.faults.AutoDeployAfter)
}

func (s *Sim) deployInBackground(gen int, after float64) {
	t := time.NewTimer(seconds(after))
	defer t.Stop()
	select {
	case <-t.C:
	case <-s.stopping():
		return
	}
	current := func() bool { return s.deployGen == gen }
	s.mu.Lock()
	ok := current()
	s.mu.Unlock()
	if ok && s.fetchPlugin(Event{"cause": "registration"}, current) {
		s.markDeployed(gen, Event{"cause": "registration"})
	}
}

// setDeployed follows a change of the record under key that no fetch decides: its removal
// (false: its plug-in is no longer served), or a record a test put in place (true: it stands for
// an installation done long ago, whose plug-in is deployed). A deployment still pending for the
// record before is void either way.
func (s *Sim) setDeployed(key string, deployed bool) {
	if key != currentKey {
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.deployGen++
	s.deployed = deployed
}

// uiStatus is the state and health a status poll reports.
func (s *Sim) uiStatus(f Faults) (state, health string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	switch {
	case s.ui == nil:
		return f.UIState, "HEALTHY"
	case s.ui.state == stateStarted:
		return stateStarted, "HEALTHY"
	default:
		// The service answers no requests: vCenter's "not functional".
		return s.ui.state, "DEGRADED"
	}
}

// answerWithoutPlugin answers a settings request that cannot reach the plug-in, and tells whether
// it did: 503 from the reverse proxy while vsphere-ui is down after a timed restart, 404 from
// vsphere-ui while it runs without the plug-in (after a timed restart, or at any time with
// auto_deploy_after).
func (s *Sim) answerWithoutPlugin(w http.ResponseWriter, seq int) bool {
	s.mu.Lock()
	var status int
	var reason string
	switch {
	case s.ui != nil && s.ui.state != stateStarted:
		status, reason = http.StatusServiceUnavailable, "vsphere-ui "+s.ui.state
	case (s.ui != nil || s.faults.AutoDeployAfter != nil) && !s.deployed:
		status, reason = http.StatusNotFound, "plug-in not deployed"
	}
	s.mu.Unlock()
	if status == 0 {
		return false
	}
	s.update(seq, Event{"not_served": reason})
	if status == http.StatusNotFound {
		writeJSON(w, status, map[string]any{"type": "com.vmware.vapi.std.errors.not_found"})
		return true
	}
	w.Header().Set("Content-Type", "text/plain")
	w.Header().Set("Content-Length", fmt.Sprint(len(proxyUnavailableBody)))
	w.WriteHeader(status)
	_, _ = w.Write([]byte(proxyUnavailableBody))
	return true
}
