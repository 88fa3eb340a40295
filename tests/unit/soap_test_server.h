#pragma once
// A small vCenter stand-in on loopback for the client tests: HTTPS with a certificate from a
// test CA, the SOAP operations of a session (service content, login with a session cookie,
// FindExtension), REST answers chosen by path, a switchable delay, and a log of requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brivane::vimtest {

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA that signed nothing.
struct TestCerts {
  std::filesystem::path dir, ca, cert, key, other_ca;
};

inline const TestCerts& Certs() {
  static const TestCerts certs = [] {
    TestCerts c;
    c.dir = std::filesystem::temp_directory_path() / ("brivane_vim_certs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    c.ca = c.dir / "ca.crt";
    c.cert = c.dir / "server.crt";
    c.key = c.dir / "server.key";
    c.other_ca = c.dir / "other.crt";
    std::string d = c.dir.string();
    std::string key_args = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string script =
        "cd " + d + " && openssl req -x509" + key_args +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=vim-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -x509" + key_args + " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca"
        " && openssl req" + key_args + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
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

  SoapTestServer() : server_(Certs().cert.c_str(), Certs().key.c_str()) {
    server_.Post("/sdk", [this](const httplib::Request& req, httplib::Response& res) { Soap(req, res); });
    auto rest = [this](const httplib::Request& req, httplib::Response& res) { Rest(req, res); };
    server_.Get(R"(/rest/.*)", rest);
    server_.Post(R"(/rest/.*)", rest);
    server_.Put(R"(/rest/.*)", rest);
    server_.Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) { Files(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SoapTestServer() {
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "https://" + Address() + path; }

  std::vector<Recorded> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  Recorded Last() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }

  std::atomic<int> delay_ms{0};
  std::atomic<bool> extension_manager{true};

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.body, req.headers});
  }

  void Soap(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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

  // /rest/status/<code>[?body=...]: that status; /rest/com/vmware/cis/session: a session id.
  void Rest(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (req.path == "/rest/com/vmware/cis/session") {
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
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
};

}  // namespace brivane::vimtest
