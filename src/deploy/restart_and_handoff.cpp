#include "deploy/restart_and_handoff.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/json_decode.h"
#include "base/scope_exit.h"
#include "base/url.h"
#include "deploy/deployer.h"
#include "logging/log.h"
#include "tls/openssl_error.h"

namespace brivane {
namespace {

const EVP_CIPHER* cfbCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// A restart answer's body is an object whose optional "value" is an object; the service
// answers nothing we use, but a body that is not of that shape is a failed call.
Result<void> readRestartAnswer(const HttpResponse& answer) {
  if (answer.status < 200 || answer.status > 202) return {};
  TRY_ASSIGN(nlohmann::json body, DecodeFirstJsonValue(answer.body));
  if (body.is_null()) return {};
  if (!body.is_object()) return Fail(JsonTypeError("object", body));
  if (auto value = body.find("value"); value != body.end() && !value->is_null() && !value->is_object())
    return Fail(JsonTypeError("object", *value));
  return {};
}

Result<void> restartService(const Context& ctx, RestClient& rest, const std::string& url) {
  HttpRequest request{"POST", url, {}, {}};
  TRY_ASSIGN(HttpResponse answer, rest.Do(ctx, request));
  return readRestartAnswer(answer);
}

// The REST session every later request of the restart and the hand-off goes in. A login cut
// short by an interrupt is no failure of vCenter's: the run says what the interrupt left undone.
Result<void> logInToRest(const Context& ctx, RestClient& rest, const Settings& settings) {
  auto session = rest.Login(ctx, settings.username, settings.password.Reveal());
  if (!session && !ctx.Done()) Log->Error("Failed to get vmware session", {session.error()});
  return session;
}

// Asks vsphere-ui to restart, in the REST session.
Result<void> restartVsphereUi(const Context& ctx, RestClient& rest, const Settings& settings) {
  const std::string restart_url = "https://" + settings.vcenter_address + kVsphereUiServicePath + "/restart";
  if (auto parsed = ParseUrl(restart_url); !parsed) {
    Log->Error("Failed to restart vsphere-ui service", {parsed.error()});
    return Fail(std::move(parsed).error());
  }
  // The service may drop the connection as it goes down; that is the restart working.
  if (auto restarted = restartService(ctx, rest, restart_url);
      !restarted && restarted.error().kind != ErrorKind::EndOfInput) {
    if (!ctx.Done()) Log->Error("Failed to restart vsphere-ui service", {restarted.error()});
    return restarted;
  }
  return {};
}

enum class Step { Restart, Wait, HandOff };

// What a failed step leaves undone once the extension was registered or unregistered, and what
// finishes the job: an install refuses a registered extension, so it is the upgrade, which
// registers it again, restarts vsphere-ui and hands the settings over. restarting: whether the
// run restarts vsphere-ui at all.
std::string unfinished(std::string_view what_changed, Step step, bool restarting) {
  if (what_changed == "registered") {
    const std::string head = std::string("the extension ") + kPluginKey + " is registered";
    const std::string finish = ": run vcenter-brivane -upgrade to finish";
    if (!restarting) return head + ", but the plug-in did not receive its settings" + finish;
    switch (step) {
      case Step::Restart:
        return head + ", but vsphere-ui was not restarted and the plug-in did not receive its settings" + finish;
      case Step::Wait:
        return head +
               " and vsphere-ui was told to restart, but it did not start again and the plug-in did not "
               "receive its settings: once vsphere-ui runs, run vcenter-brivane -upgrade to finish";
      case Step::HandOff:
        return head + " and vsphere-ui restarted, but the plug-in did not receive its settings" + finish;
    }
  }
  const std::string head = "the extension is " + std::string(what_changed);
  switch (step) {
    case Step::Restart:
      return head +
             ", but vsphere-ui was not restarted: restart it on the vCenter appliance (service-control "
             "--restart vsphere-ui) to finish";
    case Step::Wait:
      return head +
             " and vsphere-ui was told to restart, but it did not start again: check it on the vCenter "
             "appliance (service-control --status vsphere-ui); nothing else is left to do";
    case Step::HandOff:
      return head +
             " and vsphere-ui restarted; only the settings were not handed over, which a removed plug-in "
             "does not need: nothing is left to finish";
  }
  return "";
}

}  // namespace

std::string EncryptForPlugin(std::string_view text, std::string_view key) {
  if (text.empty() || key.empty()) return {};
  const EVP_CIPHER* cipher = cfbCipher(key.size());
  if (!cipher) {
    Log->Error("Failed to create cipher", {Error{"crypto/aes: invalid key size " + std::to_string(key.size())}});
    return {};
  }
  std::vector<unsigned char> sealed(16 + text.size());
  if (RAND_bytes(sealed.data(), 16) != 1) {
    Log->Error("Failed to encrypt token", {Error{"random source: " + OpensslErrorText()}});
    return {};
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int out_len = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         sealed.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data() + 16, &out_len, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + 16 + out_len, &final_len) != 1) {
    Log->Error("Failed to encrypt token", {Error{OpensslErrorText()}});
    return {};
  }
  return Base64(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

Result<std::string> MarshalSettings(const HandOffSettings& settings) {
  nlohmann::ordered_json body;
  body["username"] = settings.username;
  body["password"] = settings.password;
  body["version"] = settings.version;
  body["ip"] = settings.ip;
  body["keystore"] = settings.keystore;
  try {
    // Compact form; this writer leaves "<", ">" and "&" as they are.
    return body.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<void> Deployer::RestartAndWait(const Context& ctx, std::string_view what_changed) {
  const bool restarting = !skip_restart_;
  // A step cut short by an interrupt fails as the interrupt, not as what the cut made of it.
  auto failed = [&](Error error, Step step) {
    if (ctx.Done()) error = Interrupted();
    return Fail(WithMoreReason(std::move(error), unfinished(what_changed, step, restarting)));
  };
  // Interrupted since the registration changed: nothing more is begun.
  if (ctx.Done()) return failed(Interrupted(), restarting ? Step::Restart : Step::HandOff);
  Log->Print(
      "[Server] IMPORTANT: you should be sure that the vCenter server has an Internet connection to the following "
      "address: https://" BRIVANE_DOWNLOAD_HOST "\n");
  std::unique_ptr<RestClient> rest = client_->NewRestClient();
  bool logged_in = false;
  // The REST session ends with the restart and the hand-off, however they end.
  AtReturn log_out([&] {
    if (logged_in) EndSession("REST", [&](const Context& closing) { return rest->Logout(closing); });
  });
  if (!restarting) {
    Log->Print("[Server] vsphere-ui is not restarted (-no-restart): the vSphere Client deploys the plug-in by "
               "itself\n");
    if (auto session = logInToRest(ctx, *rest, settings_); !session)
      return failed(std::move(session).error(), Step::HandOff);
    logged_in = true;
    // The wait counts from the registration, which set the vSphere Client going.
    const SteadyTime since = registered_ ? registered_at_ : clock_.SteadyNow();
    if (auto sent = HandOverSettings(ctx, *rest, since, since + timings_.status_give_up, what_changed, ""); !sent)
      return failed(std::move(sent).error(), Step::HandOff);
    outcome_.settings_handed_over = true;
    return {};
  }

  Log->Print(std::string("[Server] ") + kRestartMessage + "\n");
  if (auto session = logInToRest(ctx, *rest, settings_); !session)
    return failed(std::move(session).error(), Step::Restart);
  logged_in = true;
  if (auto restarted = restartVsphereUi(ctx, *rest, settings_); !restarted)
    return failed(std::move(restarted).error(), Step::Restart);
  outcome_.restarted = true;
  outcome_.changed = true;
  // One deadline for the whole wait after the restart: vsphere-ui and then the plug-in.
  const SteadyTime since = clock_.SteadyNow();
  const SteadyTime deadline = since + timings_.status_give_up;
  std::string state;
  if (auto back = WaitForVsphereUi(ctx, *rest, since, deadline, what_changed, state); !back)
    return failed(std::move(back).error(), Step::Wait);
  if (auto sent = HandOverSettings(ctx, *rest, since, deadline, what_changed, state); !sent)
    return failed(std::move(sent).error(), Step::HandOff);
  outcome_.settings_handed_over = true;
  return {};
}

}  // namespace brivane
