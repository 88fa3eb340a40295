// Command vcsim is the vCenter that the end-to-end tests talk to: govmomi's simulator with
// an ExtensionManager, the REST endpoints of the plug-in lifecycle, the download site and
// package servers beside it, a catcher for redirects, a request log and fault switches.
// See README.md.
package main

import (
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"

	"github.com/vmware/govmomi/simulator"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

type options struct {
	listen, httpListen, control, readyFile       string
	cert, key                                    string
	user, password                               string
	downloadListen, downloadCert, downloadKey    string
	packagesListen, packagesCert, packagesKey    string
	packages2Listen, packages2Cert, packages2Key string
	catcherListen, catcherCert, catcherKey       string
	catcherHTTPListen                            string
	files                                        string
	faults                                       string
	indexLatest, indexURL, downloadHost          string
	extensions                                   listFlag
}

func parseOptions() options {
	var o options
	flag.StringVar(&o.listen, "listen", "127.0.0.1:443", "vCenter HTTPS address (port 0 picks a free port)")
	flag.StringVar(&o.httpListen, "http-listen", "", "address of the plain TCP listener that accepts and holds (vCenter's port 80); empty: none")
	flag.StringVar(&o.control, "control", "127.0.0.1:0", "address of the plain-HTTP control interface")
	flag.StringVar(&o.readyFile, "ready-file", "", "file that receives the listening addresses as JSON once everything answers")
	flag.StringVar(&o.cert, "cert", "", "PEM certificate (chain) of vCenter")
	flag.StringVar(&o.key, "key", "", "PEM private key of vCenter")
	flag.StringVar(&o.user, "user", "administrator@vsphere.local", "the one user name that logs in")
	flag.StringVar(&o.password, "password", "", "that user's password (required)")
	flag.StringVar(&o.downloadListen, "download-listen", "", "download site HTTPS address; empty: none")
	flag.StringVar(&o.downloadCert, "download-cert", "", "PEM certificate of the download site")
	flag.StringVar(&o.downloadKey, "download-key", "", "PEM private key of the download site")
	flag.StringVar(&o.packagesListen, "packages-listen", "", "custom package server HTTPS address; empty: none")
	flag.StringVar(&o.packagesCert, "packages-cert", "", "PEM certificate of the package server")
	flag.StringVar(&o.packagesKey, "packages-key", "", "PEM private key of the package server")
	flag.StringVar(&o.packages2Listen, "packages2-listen", "", "second package server HTTPS address (another port, another certificate); empty: none")
	flag.StringVar(&o.packages2Cert, "packages2-cert", "", "PEM certificate of the second package server")
	flag.StringVar(&o.packages2Key, "packages2-key", "", "PEM private key of the second package server")
	flag.StringVar(&o.catcherListen, "catcher-listen", "", "HTTPS address of the catcher that records whatever a redirect brings; empty: none")
	flag.StringVar(&o.catcherCert, "catcher-cert", "", "PEM certificate of the catcher")
	flag.StringVar(&o.catcherKey, "catcher-key", "", "PEM private key of the catcher")
	flag.StringVar(&o.catcherHTTPListen, "catcher-http-listen", "", "plain-HTTP address of the catcher; empty: none")
	flag.StringVar(&o.files, "files", "", "directory whose files the download site and the package server serve by base name")
	flag.StringVar(&o.faults, "faults", "", "JSON object of fault switches to start with")
	flag.StringVar(&o.indexLatest, "index-latest", "1.0.0", "\"latest\" of the download index")
	flag.StringVar(&o.indexURL, "index-url", "", "\"url\" of the download index (default: plugin_<latest>.zip on the download site)")
	flag.StringVar(&o.downloadHost, "download-host", "downloads.brivane.example", "host name of the download site, as the tool under test was built with")
	flag.Var(&o.extensions, "extension", "pre-registered extension, \"key\" or \"key=version\" (repeatable)")
	flag.Parse()
	return o
}

// loopbackAddress refuses any address a listener could be reached on from outside.
func loopbackAddress(addr string) error {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return err
	}
	if host == "localhost" {
		return nil
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("%s is not a loopback address", addr)
	}
	return nil
}

func loadCert(certFile, keyFile, what string) (tls.Certificate, error) {
	if certFile == "" || keyFile == "" {
		return tls.Certificate{}, fmt.Errorf("%s needs a certificate and a key", what)
	}
	return tls.LoadX509KeyPair(certFile, keyFile)
}

// startSite serves one of the HTTPS peers beside vCenter.
func (s *Sim) startSite(role, addr, certFile, keyFile string) (*http.Server, error) {
	cert, err := loadCert(certFile, keyFile, role)
	if err != nil {
		return nil, err
	}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	s.addrs[role] = ln.Addr().String()
	s.thumbs[role] = thumbprint(cert.Certificate[0])
	s.thumbs256[role] = thumbprint256(cert.Certificate[0])
	srv := &http.Server{Handler: s.siteHandler(role), ErrorLog: log.New(os.Stderr, role+": ", 0)}
	srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"},
		// Every handshake is logged: a certificate probe says nothing over HTTP.
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			s.record("tls", Event{"role": role, "sni": hello.ServerName, "remote": hello.Conn.RemoteAddr().String()})
			return nil, nil
		}}
	go func() { _ = srv.Serve(tls.NewListener(ln, srv.TLSConfig)) }()
	return srv, nil
}

func run() error {
	o := parseOptions()
	if o.password == "" {
		return fmt.Errorf("-password is required")
	}
	for _, addr := range []string{o.listen, o.httpListen, o.control, o.downloadListen, o.packagesListen,
		o.packages2Listen, o.catcherListen, o.catcherHTTPListen} {
		if addr == "" {
			continue
		}
		if err := loopbackAddress(addr); err != nil {
			return err
		}
	}
	cert, err := loadCert(o.cert, o.key, "vCenter")
	if err != nil {
		return err
	}

	s := newSim(o.user, o.password, o.files)
	s.faults.IndexLatest = o.indexLatest
	s.faults.IndexURL = o.indexURL
	if s.faults.IndexURL == "" {
		s.faults.IndexURL = "https://" + o.downloadHost + "/plugin/brn/plugin_" + o.indexLatest + ".zip"
	}
	if o.faults != "" {
		if err := s.setFaults([]byte(o.faults)); err != nil {
			return fmt.Errorf("-faults: %w", err)
		}
	}
	s.initial = s.faults.clone()

	// A small inventory: the tests need the service content, sessions and extensions only.
	model := simulator.VPX()
	model.Datacenter, model.Cluster, model.ClusterHost, model.Host = 1, 0, 0, 1
	model.Machine, model.Portgroup, model.Datastore = 0, 0, 1
	if err := model.Create(); err != nil {
		return err
	}
	defer model.Remove()
	s.model = model
	s.installExtensionManager()
	for _, fields := range o.extensions {
		if err := s.addExtension(parseExtensionFlag(fields)); err != nil {
			return err
		}
	}

	model.Service.Listen = &url.URL{Host: o.listen, User: url.UserPassword(o.user, o.password)}
	model.Service.TLS = &tls.Config{Certificates: []tls.Certificate{cert}}
	server := model.Service.NewServer()
	defer server.Close()
	// Wrapped before anyone can know the address: the ready file is written later.
	server.Server.Config.Handler = s.vcenterHandler(server.Server.Config.Handler)
	server.Server.Config.ErrorLog = log.New(os.Stderr, "vcenter: ", 0)
	s.addrs["vcenter"] = server.Listener.Addr().String()
	s.thumbs["vcenter"] = thumbprint(cert.Certificate[0])
	s.thumbs256["vcenter"] = thumbprint256(cert.Certificate[0])

	if o.httpListen != "" {
		h, err := s.startHold(o.httpListen)
		if err != nil {
			return err
		}
		defer h.close()
		s.addrs["vcenter_http"] = h.ln.Addr().String()
	}
	if o.downloadListen != "" {
		srv, err := s.startSite("download", o.downloadListen, o.downloadCert, o.downloadKey)
		if err != nil {
			return err
		}
		defer srv.Close()
	}
	if o.packagesListen != "" {
		srv, err := s.startSite("packages", o.packagesListen, o.packagesCert, o.packagesKey)
		if err != nil {
			return err
		}
		defer srv.Close()
	}

	if o.packages2Listen != "" {
		srv, err := s.startSite("packages2", o.packages2Listen, o.packages2Cert, o.packages2Key)
		if err != nil {
			return err
		}
		defer srv.Close()
	}
	if o.catcherListen != "" {
		if o.catcherCert == "" || o.catcherKey == "" {
			return fmt.Errorf("-catcher-listen needs -catcher-cert and -catcher-key")
		}
		srv, err := s.startCatcher("catcher", o.catcherListen, o.catcherCert, o.catcherKey)
		if err != nil {
			return err
		}
		defer srv.Close()
	}
	if o.catcherHTTPListen != "" {
		srv, err := s.startCatcher("catcher_http", o.catcherHTTPListen, "", "")
		if err != nil {
			return err
		}
		defer srv.Close()
	}

	ctl, err := net.Listen("tcp", o.control)
	if err != nil {
		return err
	}
	s.addrs["control"] = ctl.Addr().String()
	ctlServer := &http.Server{Handler: s.controlHandler()}
	go func() { _ = ctlServer.Serve(ctl) }()
	defer ctlServer.Close()

	ready, _ := json.Marshal(s.addrs)
	if o.readyFile != "" {
		tmp := o.readyFile + ".tmp"
		if err := os.WriteFile(tmp, ready, 0o644); err != nil {
			return err
		}
		if err := os.Rename(tmp, o.readyFile); err != nil {
			return err
		}
	}
	fmt.Println(string(ready))

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	select {
	case <-stop:
	case <-s.shutdown:
	}
	// Held requests let go first: closing the vCenter server waits for its handlers.
	s.stop()
	return nil
}

func main() {
	log.SetPrefix(filepath.Base(os.Args[0]) + ": ")
	log.SetFlags(0)
	if err := run(); err != nil {
		log.Fatal(err)
	}
}
