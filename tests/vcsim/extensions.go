package main

// vCenter's ExtensionManager, which the stock simulator names in its service content but
// does not implement. Extensions are kept exactly as registered; the property collector
// serves them as "extensionList".

import (
	"fmt"
	"strconv"
	"strings"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

type ExtensionManager struct {
	mo.ExtensionManager

	sim *Sim
}

func (m *ExtensionManager) index(key string) int {
	for i := range m.ExtensionList {
		if m.ExtensionList[i].Key == key {
			return i
		}
	}
	return -1
}

func (m *ExtensionManager) FindExtension(req *types.FindExtension) soap.HasFault {
	body := new(methods.FindExtensionBody)
	if contains(m.sim.getFaults().FindFaultKeys, req.ExtensionKey) {
		body.Fault_ = simulator.Fault(fmt.Sprintf("Simulated failure of FindExtension for %s", req.ExtensionKey),
			&types.SystemError{Reason: "simulated"})
		return body
	}
	body.Res = new(types.FindExtensionResponse)
	if i := m.index(req.ExtensionKey); i >= 0 {
		found := m.ExtensionList[i]
		body.Res.Returnval = &found
	}
	return body
}

func (m *ExtensionManager) RegisterExtension(req *types.RegisterExtension) soap.HasFault {
	body := new(methods.RegisterExtensionBody)
	if f := m.sim.getFaults(); f.RegisterFault || contains(f.RegisterFaultVersions, req.Extension.Version) {
		body.Fault_ = simulator.Fault("Simulated failure of RegisterExtension",
			&types.SystemError{Reason: "simulated"})
		return body
	}
	if req.Extension.Key == "" || m.index(req.Extension.Key) >= 0 {
		body.Fault_ = simulator.Fault("", &types.InvalidArgument{InvalidProperty: "extension.key"})
		return body
	}
	m.ExtensionList = append(m.ExtensionList, req.Extension)
	m.sim.extensionRegistered(req.Extension.Key)
	body.Res = new(types.RegisterExtensionResponse)
	return body
}

func (m *ExtensionManager) UnregisterExtension(req *types.UnregisterExtension) soap.HasFault {
	body := new(methods.UnregisterExtensionBody)
	if contains(m.sim.getFaults().UnregisterFaultKeys, req.ExtensionKey) {
		body.Fault_ = simulator.Fault(fmt.Sprintf("Simulated failure of UnregisterExtension for %s", req.ExtensionKey),
			&types.SystemError{Reason: "simulated"})
		return body
	}
	i := m.index(req.ExtensionKey)
	if i < 0 {
		body.Fault_ = simulator.Fault("The object or item referred to could not be found.", &types.NotFound{})
		return body
	}
	m.ExtensionList = append(m.ExtensionList[:i], m.ExtensionList[i+1:]...)
	m.sim.setDeployed(req.ExtensionKey, false)
	body.Res = new(types.UnregisterExtensionResponse)
	return body
}

// installExtensionManager puts the manager into the inventory under the reference that
// the service content names.
func (s *Sim) installExtensionManager() {
	s.si = simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance)
	ref := *s.si.Content.ExtensionManager
	s.em = &ExtensionManager{sim: s}
	s.em.Self = ref
	simulator.Map.Put(s.em)
	s.applyServiceContent()
}

// applyServiceContent drops the extension manager from the service content, or puts it
// back, and sets the version of the about info, as the switches say.
func (s *Sim) applyServiceContent() {
	if s.si == nil {
		return
	}
	f := s.getFaults()
	absent := f.NoExtensionManager
	simulator.Map.WithLock(s.si, func() {
		if s.about == nil {
			about := s.si.Content.About
			s.about = &about
		}
		s.si.Content.About = *s.about
		if v := f.AboutVersion; v != "" {
			about := &s.si.Content.About
			about.Version = v
			about.ApiVersion = apiVersion(v)
			about.FullName = "VMware vCenter Server " + v + " build-" + about.Build
		}
		if absent {
			s.si.Content.ExtensionManager = nil
		} else {
			ref := s.em.Self
			s.si.Content.ExtensionManager = &ref
		}
	})
}

// apiVersion is the API version vCenter of that version gives: "7.0.3.0" from 7.0 on,
// "6.7" or "6.7.3" before; other forms are taken as they are.
func apiVersion(version string) string {
	parts := strings.Split(version, ".")
	if len(parts) != 3 {
		return version
	}
	for _, p := range parts {
		if _, err := strconv.Atoi(p); err != nil {
			return version
		}
	}
	if major, _ := strconv.Atoi(parts[0]); major >= 7 {
		return version + ".0"
	}
	if parts[2] == "0" {
		return parts[0] + "." + parts[1]
	}
	return version
}

// extensions returns a copy of the registered extensions.
func (s *Sim) extensions() []types.Extension {
	var out []types.Extension
	simulator.Map.WithLock(s.em, func() {
		out = append(out, s.em.ExtensionList...)
	})
	return out
}

func (s *Sim) findExtension(key string) (types.Extension, bool) {
	for _, e := range s.extensions() {
		if e.Key == key {
			return e, true
		}
	}
	return types.Extension{}, false
}

// ExtensionFields is the short form in which tests pre-register an extension of their own.
type ExtensionFields struct {
	Key              string `json:"key"`
	Version          string `json:"version"`
	Company          string `json:"company"`
	Label            string `json:"label"`
	ServerURL        string `json:"server_url"`
	ServerThumbprint string `json:"server_thumbprint"`
	ClientURL        string `json:"client_url"` // non-empty: a vSphere Client entry of the extension's version
}

// parseExtensionFlag reads "key" or "key=version".
func parseExtensionFlag(v string) ExtensionFields {
	key, version, _ := strings.Cut(v, "=")
	return ExtensionFields{Key: key, Version: version}
}

func (fields ExtensionFields) extension() types.Extension {
	label := fields.Label
	if label == "" {
		label = fields.Key
	}
	company := fields.Company
	if company == "" {
		company = "Simulated"
	}
	e := types.Extension{
		Description:       &types.Description{Label: label, Summary: "Registered by the simulator"},
		Key:               fields.Key,
		Company:           company,
		Version:           fields.Version,
		LastHeartbeatTime: time.Now().UTC(),
	}
	if fields.ServerURL != "" {
		e.Server = []types.ExtensionServerInfo{{
			Url:              fields.ServerURL,
			Description:      &types.Description{Label: label, Summary: "Package"},
			Company:          company,
			Type:             "vsphere-client-serenity",
			AdminEmail:       []string{"admin@example.test"},
			ServerThumbprint: fields.ServerThumbprint,
		}}
	}
	if fields.ClientURL != "" {
		e.Client = []types.ExtensionClientInfo{{
			Version:     fields.Version,
			Description: &types.Description{Label: label, Summary: "Client"},
			Company:     company,
			Type:        "vsphere-client-serenity",
			Url:         fields.ClientURL,
		}}
	}
	return e
}

// addExtension registers an extension directly, replacing one with the same key.
func (s *Sim) addExtension(fields ExtensionFields) error {
	if fields.Key == "" {
		return fmt.Errorf("an extension needs a key")
	}
	e := fields.extension()
	simulator.Map.WithLock(s.em, func() {
		if i := s.em.index(e.Key); i >= 0 {
			s.em.ExtensionList[i] = e
		} else {
			s.em.ExtensionList = append(s.em.ExtensionList, e)
		}
		s.setDeployed(e.Key, true)
	})
	return nil
}

func (s *Sim) removeExtension(key string) bool {
	removed := false
	simulator.Map.WithLock(s.em, func() {
		if i := s.em.index(key); i >= 0 {
			s.em.ExtensionList = append(s.em.ExtensionList[:i], s.em.ExtensionList[i+1:]...)
			s.setDeployed(key, false)
			removed = true
		}
	})
	return removed
}
