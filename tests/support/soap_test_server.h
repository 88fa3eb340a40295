#pragma once
// A small vCenter stand-in on loopback for the client tests: HTTPS with a certificate from a
// test CA, the SOAP operations of a session (service content, login with a session cookie,
// FindExtension), REST answers chosen by path, switches for a delay, a redirect and an
// oversized SOAP answer, a log of requests, and a count of full and resumed TLS handshakes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temporary_working_directory.h"

namespace brivane::vimtest {

// A CA, a server certificate for 127.0.0.1 and 127.0.0.2 signed by it, and a second,
// self-signed CA that signed nothing.
struct TestCerts {
  std::filesystem::path dir, ca, cert, key, other_ca, other_key;
};

// Made once per test program and removed when it exits.
inline const TestCerts& Certs() {
  static const fakes::TemporaryDirectory directory("brivane-vim-certs");
  static const TestCerts certs = [] {
    TestCerts c;
    c.dir = directory.Path();
    c.ca = c.dir / "ca.crt";
    c.cert = c.dir / "server.crt";
    c.key = c.dir / "server.key";
    c.other_ca = c.dir / "other.crt";
    c.other_key = c.dir / "other.key";
    std::string d = c.dir.string();
    std::string key_args = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "cd " + d + " && openssl req -x509" + key_args +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=vim-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -x509" + key_args + " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca"
        " && openssl req" + key_args + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.crt";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) ADD_FAILURE() << "openssl failed: " << script;
    return c;
  }();
  return certs;
}

struct Recorded {
  std::string method, path, body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

inline std::string SoapAnswer(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

inline std::string SoapFault(const std::string& text) {
  return SoapAnswer("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" + text +
                    "</faultstring><detail><InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\">"
                    "</InvalidLoginFault></detail></soapenv:Fault>");
}

class SoapTestServer {
 public:
  static constexpr const char* kUser = "administrator@vsphere.local";
  static constexpr const char* kPassword = "p<&>\"']]>";
  static constexpr const char* kCookie = "vmware_soap_session=\"52a1-session\"";

  // host: a loopback address the certificate names; cert and key: what the server presents.
  explicit SoapTestServer(std::string host = "127.0.0.1", const std::filesystem::path& cert = Certs().cert,
                          const std::filesystem::path& key = Certs().key)
      : host_(std::move(host)), server_(cert.c_str(), key.c_str()) {
    CountHandshakes();
    server_.Post("/sdk", [this](const httplib::Request& req, httplib::Response& res) { Soap(req, res); });
    auto rest = [this](const httplib::Request& req, httplib::Response& res) { Rest(req, res); };
    server_.Get(R"(/rest/.*)", rest);
    server_.Post(R"(/rest/.*)", rest);
    server_.Put(R"(/rest/.*)", rest);
    server_.Delete(R"(/rest/.*)", rest);
    server_.Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) { Files(req, res); });
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SoapTestServer() {
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "https://" + Address() + path; }

  std::vector<Recorded> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  Recorded Last() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }

  // TLS handshakes completed: in all, and those that resumed a session.
  int Handshakes() const { return handshakes_.load(); }
  int ResumedHandshakes() const { return resumed_.load(); }
  // Answer bytes the streaming answers (oversized ones) have handed to the connection.
  long long StreamedBytes() const { return streamed_.load(); }

  // Every SOAP and REST request is answered with a redirect there, when set.
  void RedirectTo(std::string location) {
    std::lock_guard lock(mutex_);
    redirect_to_ = std::move(location);
  }

  std::atomic<int> delay_ms{0};
  std::atomic<bool> extension_manager{true};
  std::atomic<long long> soap_answer_bytes{0};  // non-zero: SOAP answers stream this many bytes
  // A REST login refused with a 401 whose body echoes its Authorization header, as a proxy's page may.
  std::atomic<bool> refuse_rest_login{false};

 private:
  // Counts each connection's handshake once (TLS 1.3 reports "done" again after every ticket).
  void CountHandshakes() {
    static const int counted = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    static const int owner = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* ctx = server_.ssl_context();
    SSL_CTX_set_ex_data(ctx, owner, this);
    SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
      if (!(where & SSL_CB_HANDSHAKE_DONE) || SSL_get_ex_data(ssl, counted)) return;
      SSL_set_ex_data(const_cast<SSL*>(ssl), counted, reinterpret_cast<void*>(1));
      auto* self = static_cast<SoapTestServer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), owner));
      ++self->handshakes_;
      if (SSL_session_reused(const_cast<SSL*>(ssl))) ++self->resumed_;
    });
  }

  // Streams `bytes` bytes of filler, chunked or with the length declared, counting what went out.
  void Stream(httplib::Response& res, long long bytes, bool declared, const char* type) {
    auto provide = [this, bytes](size_t offset, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      if (static_cast<long long>(offset) >= bytes) {
        sink.done();
        return true;
      }
      size_t n = static_cast<size_t>(std::min<long long>(bytes - static_cast<long long>(offset), block.size()));
      if (!sink.write(block.data(), n)) return false;
      streamed_ += static_cast<long long>(n);
      return true;
    };
    if (declared)
      res.set_content_provider(static_cast<size_t>(bytes), type, [provide](size_t offset, size_t, httplib::DataSink& sink) {
        return provide(offset, sink);
      });
    else
      res.set_chunked_content_provider(type, provide);
  }

  bool Redirected(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (redirect_to_.empty()) return false;
    res.set_redirect(redirect_to_, 307);
    return true;
  }

  void Record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.body, req.headers});
  }

  void Soap(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (Redirected(res)) return;
    if (long long bytes = soap_answer_bytes.load()) return Stream(res, bytes, false, "text/xml");
    const std::string& body = req.body;
    if (body.find("<RetrieveServiceContent ") != std::string::npos) {
      std::string manager = extension_manager ? "<extensionManager type=\"ExtensionManager\">ExtensionManager"
                                                "</extensionManager>"
                                              : "";
      res.set_content(SoapAnswer("<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval>"
                                 "<propertyCollector type=\"PropertyCollector\">propertyCollector"
                                 "</propertyCollector><sessionManager type=\"SessionManager\">SessionManager"
                                 "</sessionManager>" +
                                 manager + "</returnval></RetrieveServiceContentResponse>"),
                      "text/xml");
    } else if (body.find("<Login ") != std::string::npos) {
      // The escaped password as this client writes it.
      if (body.find("<userName>administrator@vsphere.local</userName><password>p&lt;&amp;&gt;&quot;&apos;]]&gt;"
                    "</password><locale>en_US</locale>") == std::string::npos) {
        res.status = 500;
        res.set_content(SoapFault("Cannot complete login due to an incorrect user name or password."), "text/xml");
        return;
      }
      res.set_header("Set-Cookie", std::string(kCookie) + "; Path=/; HttpOnly; Secure");
      res.set_content(SoapAnswer("<LoginResponse xmlns=\"urn:vim25\"><returnval><key>52a1</key></returnval>"
                                 "</LoginResponse>"),
                      "text/xml");
    } else if (body.find("<FindExtension ") != std::string::npos) {
      if (req.get_header_value("Cookie").find(kCookie) == std::string::npos) {
        res.status = 500;
        res.set_content(SoapFault("The session is not authenticated."), "text/xml");
        return;
      }
      res.set_content(SoapAnswer("<FindExtensionResponse xmlns=\"urn:vim25\"></FindExtensionResponse>"), "text/xml");
    } else {
      res.status = 404;
      res.set_content("no such operation", "text/plain");
    }
  }

  // /rest/status/<code>[?body=...]: that status; /rest/com/vmware/cis/session: a session id, or
  // the refusal above; /rest/big?bytes=N[&declared=1]: N bytes of filler.
  void Rest(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (Redirected(res)) return;
    if (req.path == "/rest/big") {
      Stream(res, std::stoll(req.get_param_value("bytes")), req.has_param("declared"), "application/json");
    } else if (req.path == "/rest/com/vmware/cis/session" && refuse_rest_login) {
      res.status = 401;
      res.set_content("{\"seen\":\"" + req.get_header_value("Authorization") + "\"}", "application/json");
    } else if (req.path == "/rest/com/vmware/cis/session") {
      res.set_content("{\"value\":\"rest-session-1f2e\"}", "application/json");
    } else if (req.path.starts_with("/rest/status/")) {
      res.status = std::stoi(req.path.substr(std::string("/rest/status/").size()));
      if (req.has_param("body")) res.set_content(req.get_param_value("body"), "application/json");
    } else {
      res.set_content("{\"value\":\"ok\"}", "application/json");
    }
  }

  void Files(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (req.path == "/files/index") {
      res.set_content("{\"server\":{}}", "application/json");
    } else if (req.path == "/files/chunked") {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.write("{\"a\":", 5);
        sink.write("1}", 2);
        sink.done();
        return true;
      });
    } else if (req.path == "/files/redirect") {
      res.set_redirect("/files/index");
    } else if (req.path == "/files/ftp") {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(port_) + "/files/index");
    } else if (req.path == "/files/loop") {
      res.set_redirect("/files/loop");
    } else if (req.path == "/files/elsewhere") {
      res.set_redirect(req.get_param_value("to"));
    } else if (req.path == "/files/big") {
      Stream(res, std::stoll(req.get_param_value("bytes")), req.has_param("declared"), "application/json");
    } else if (req.path == "/files/headers") {
      // A header block of about `kib` KiB, in lines of 1 KiB.
      int kib = std::stoi(req.get_param_value("kib"));
      for (int i = 0; i < kib; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  }

  std::string host_;
  httplib::SSLServer server_;
  std::atomic<int> handshakes_{0}, resumed_{0};
  std::atomic<long long> streamed_{0};
  std::string redirect_to_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
};

}  // namespace brivane::vimtest
