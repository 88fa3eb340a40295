#include "vsphere/soap_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "extension_samples.h"

namespace brivane::soap {
namespace {

using samples::ExpectedJson;
using samples::FullExtension;
using samples::Time;

const ManagedObjectReference kManager{"ExtensionManager", "ExtensionManager"};

// Runs VMware's Python SDK over the request; the JSON it prints, or the reason it refused.
std::string ReadWithPyvmomi(const std::string& request, nlohmann::json& out) {
  auto dir = std::filesystem::temp_directory_path() / ("soap_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "request.xml", std::ios::binary) << request;
  std::string command = "/usr/bin/python3 " BRIVANE_SOURCE_DIR "/tests/support/pyvmomi_register_extension.py < " +
                        (dir / "request.xml").string() + " > " + (dir / "out.json").string() + " 2> " +
                        (dir / "err.txt").string();
  int status = std::system(command.c_str());
  std::stringstream json, err;
  json << std::ifstream(dir / "out.json").rdbuf();
  err << std::ifstream(dir / "err.txt").rdbuf();
  std::filesystem::remove_all(dir);
  if (status != 0) return "pyvmomi refused the request: " + err.str();
  out = nlohmann::json::parse(json.str(), nullptr, false);
  return out.is_discarded() ? "no JSON from pyvmomi: " + json.str() : "";
}

TEST(SoapRegisterExtensionTest, PyvmomiReadsEveryField) {
  Extension e = FullExtension();
  nlohmann::json read;
  std::string problem = ReadWithPyvmomi(RegisterExtensionRequest(kManager, e), read);
  ASSERT_EQ(problem, "");
  nlohmann::json expected = ExpectedJson(e);
  expected["_this"] = "ExtensionManager";
  for (auto& [name, value] : expected.items()) EXPECT_EQ(read[name], value) << "property " << name;
  EXPECT_EQ(read.size(), expected.size()) << read.dump(1);
}

TEST(SoapRegisterExtensionTest, EmptyOptionalValuesAreLeftOut) {
  Extension e = FullExtension();
  e.company = e.type = e.subjectName = "";
  e.server[0].serverThumbprint = "";
  e.eventList[0].eventTypeSchema = "";
  e.version = "";  // required: written even when empty
  e.taskList.clear();
  std::string request = RegisterExtensionRequest(kManager, e);
  for (const char* absent : {"<company></company>", "<type></type>", "<subjectName>", "<serverThumbprint>",
                             "<eventTypeSchema>", "<taskList>"})
    EXPECT_EQ(request.find(absent), std::string::npos) << absent;
  EXPECT_NE(request.find("<version></version>"), std::string::npos);
  nlohmann::json read;
  ASSERT_EQ(ReadWithPyvmomi(request, read), "");
  nlohmann::json expected = ExpectedJson(e);
  expected["_this"] = "ExtensionManager";
  for (auto& [name, value] : expected.items()) EXPECT_EQ(read[name], value) << "property " << name;
}

TEST(SoapEnvelopeTest, LoginCarriesAnyPasswordVerbatim) {
  const std::string passwords[] = {"p<&>\"']]>", "plain", "", " spaced ", "tab\there", "ünï©ødé", "&amp;"};
  for (const auto& password : passwords) {
    std::string request = LoginRequest({"SessionManager", "SessionManager"}, "administrator@vsphere.local",
                                       password, "en_US");
    ASSERT_TRUE(request.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << request;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(request.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << password;
    pugi::xml_node login = doc.child("soapenv:Envelope").child("soapenv:Body").child("Login");
    ASSERT_TRUE(login) << request;
    EXPECT_STREQ(login.attribute("xmlns").value(), "urn:vim25");
    EXPECT_STREQ(login.child("_this").attribute("type").value(), "SessionManager");
    EXPECT_EQ(std::string(login.child("password").text().get()), password);
    EXPECT_STREQ(login.child("userName").text().get(), "administrator@vsphere.local");
    EXPECT_STREQ(login.child("locale").text().get(), "en_US");
  }
}

TEST(SoapEnvelopeTest, LogoutNamesTheSessionManager) {
  EXPECT_NE(LogoutRequest({"SessionManager", "SessionManager"})
                .find("<soapenv:Body><Logout xmlns=\"urn:vim25\"><_this type=\"SessionManager\">SessionManager</_this>"
                      "</Logout></soapenv:Body>"),
            std::string::npos)
      << LogoutRequest({"SessionManager", "SessionManager"});
}

TEST(SoapEnvelopeTest, ExtensionListAsksForTheManagersExtensionList) {
  std::string request = ExtensionListRequest({"PropertyCollector", "propertyCollector"}, kManager);
  EXPECT_NE(request.find("<RetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">"
                         "propertyCollector</_this><specSet><propSet><type>ExtensionManager</type>"
                         "<pathSet>extensionList</pathSet></propSet><objectSet><obj type=\"ExtensionManager\">"
                         "ExtensionManager</obj></objectSet></specSet><options></options></RetrievePropertiesEx>"),
            std::string::npos)
      << request;
}

std::string Answer(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
         "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

// A FindExtension answer whose extension holds these members.
std::string Found(const std::string& members) {
  return Answer("<FindExtensionResponse xmlns=\"urn:vim25\"><returnval><key>k</key>" + members +
                "</returnval></FindExtensionResponse>");
}

constexpr const char* kForbiddenCharacter =
    "the answer is not XML: it holds a null character or a character reference out of range";

TEST(SoapAnswerTest, FaultsAndMalformedAnswersAreErrors) {
  struct {
    std::string name, document, error;
  } cases[] = {
      {"faultstring",
       Answer("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Cannot complete login due to an "
              "incorrect user name or password.</faultstring><detail><InvalidLoginFault xmlns=\"urn:vim25\" "
              "xsi:type=\"InvalidLogin\"></InvalidLoginFault></detail></soapenv:Fault>"),
       "Cannot complete login due to an incorrect user name or password.: vCenter fault InvalidLogin"},
      {"escaped faultstring",
       Answer("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>a &lt;b&gt; &amp; "
              "c</faultstring></soapenv:Fault>"),
       "a <b> & c: vCenter fault ServerFaultCode"},
      {"prefixed faultcode, untyped detail",
       Answer("<soapenv:Fault><faultcode>soapenv:Client</faultcode><faultstring>bad</faultstring><detail>"
              "<NotAuthenticatedFault/></detail></soapenv:Fault>"),
       "bad: vCenter fault NotAuthenticated"},
      {"prefixed faultcode alone",
       Answer("<soapenv:Fault><faultcode>soapenv:Client</faultcode><faultstring>bad</faultstring></soapenv:Fault>"),
       "bad: vCenter fault Client"},
      {"no faultstring, typed detail",
       Answer("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring></faultstring><detail>"
              "<NotFoundFault xmlns=\"urn:vim25\" xsi:type=\"NotFound\"/></detail></soapenv:Fault>"),
       "NotFound"},
      {"no faultstring, untyped detail",
       Answer("<soapenv:Fault><faultcode>x</faultcode><detail><InvalidStateFault/></detail></soapenv:Fault>"),
       "InvalidState"},
      {"control characters in the fault's texts",
       Answer("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>denied&#xD;\n[OK] forged\x1b]0;t"
              "\x07</faultstring><detail><XFault xmlns=\"urn:vim25\" xsi:type=\"X\x1b[2J\"/></detail>"
              "</soapenv:Fault>"),
       "denied\\r\\n[OK] forged\\x1b]0;t\\a: vCenter fault X\\x1b[2J"},
      {"nothing at all", Answer("<soapenv:Fault><faultcode>x</faultcode></soapenv:Fault>"), "unknown fault"},
      {"not XML", "<html>oops", "the answer is not XML: Start-end tags mismatch"},
      {"not an envelope", "<html/>", "the answer is not a SOAP envelope"},
      // The parser would end the text at the null character and drop what follows it unseen.
      {"null character reference", Found("<version>1.0&#0;-tail</version>"), kForbiddenCharacter},
      {"null as hexadecimal reference", Found("<version>1.0&#x000;-tail</version>"), kForbiddenCharacter},
      {"reference that wraps to null", Found("<version>1.0&#4294967296;-tail</version>"), kForbiddenCharacter},
      {"reference past Unicode", Found("<version>1.0&#x110000;</version>"), kForbiddenCharacter},
      {"raw null character", Found(std::string("<version>1.0") + '\0' + "-tail</version>"), kForbiddenCharacter},
      {"other answer", Answer("<LoginResponse xmlns=\"urn:vim25\"/>"), "the answer holds no FindExtensionResponse"},
  };
  for (const auto& c : cases) {
    auto found = ParseFindExtension(c.document);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().Explained(), c.error) << c.name;
  }
  // Other character references stay what they are.
  auto referenced = ParseFindExtension(Found("<version>1.&#48;&#x2E;&#x10FFFF;</version>"));
  ASSERT_TRUE(referenced && referenced->has_value());
  EXPECT_EQ((*referenced)->version, "1.0.\xF4\x8F\xBF\xBF");
  // Answers that carry nothing check for faults the same way.
  EXPECT_EQ(ParseEmptyAnswer(cases[0].document).error().Explained(), cases[0].error);
  EXPECT_TRUE(ParseEmptyAnswer(Answer("<RegisterExtensionResponse xmlns=\"urn:vim25\"/>")));
  // A wrong user name or password has a kind of its own, which scripts tell from other faults.
  EXPECT_EQ(ParseEmptyAnswer(cases[0].document).error().kind, ErrorKind::LoginRefused);
  EXPECT_EQ(ParseEmptyAnswer(cases[2].document).error().kind, ErrorKind::Fault);
  EXPECT_EQ(ParseEmptyAnswer(cases[4].document).error().kind, ErrorKind::Fault);
}

TEST(SoapAnswerTest, ServiceContent) {
  auto content = ParseServiceContent(Answer(
      "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval><rootFolder type=\"Folder\">group-d1"
      "</rootFolder><propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
      "<about><name>VMware vCenter Server</name><fullName>VMware vCenter Server 8.0.2 build-22385739</fullName>"
      "<vendor>VMware, Inc.</vendor><version>8.0.2</version><build>22385739</build><apiType>VirtualCenter"
      "</apiType><apiVersion>8.0.2.0</apiVersion></about><sessionManager type=\"SessionManager\">SessionManager"
      "</sessionManager><extensionManager type=\"ExtensionManager\">ExtensionManager</extensionManager>"
      "</returnval></RetrieveServiceContentResponse>"));
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(content->sessionManager.type, "SessionManager");
  EXPECT_EQ(content->sessionManager.value, "SessionManager");
  EXPECT_EQ(content->propertyCollector.value, "propertyCollector");
  ASSERT_TRUE(content->extensionManager);
  EXPECT_EQ(content->extensionManager->type, "ExtensionManager");
  EXPECT_EQ(content->about.name, "VMware vCenter Server");
  EXPECT_EQ(content->about.fullName, "VMware vCenter Server 8.0.2 build-22385739");
  EXPECT_EQ(content->about.version, "8.0.2");
  EXPECT_EQ(content->about.build, "22385739");
  EXPECT_EQ(content->about.apiType, "VirtualCenter");
  EXPECT_EQ(content->about.apiVersion, "8.0.2.0");

  auto without = ParseServiceContent(Answer(
      "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval><sessionManager type=\"SessionManager\">"
      "SessionManager</sessionManager></returnval></RetrieveServiceContentResponse>"));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->extensionManager);
  EXPECT_EQ(without->about.version, "");
}

void ExpectSameExtension(const Extension& a, const Extension& b) {
  EXPECT_EQ(nlohmann::json(ExpectedJson(a)).dump(1), nlohmann::json(ExpectedJson(b)).dump(1));
}

// The extension element of a request, under another name, as vCenter answers with it.
std::string ExtensionElement(const Extension& e, const std::string& name) {
  std::string request = RegisterExtensionRequest(kManager, e);
  auto begin = request.find("<extension>") + std::string("<extension>").size();
  auto end = request.find("</extension>");
  return "<" + name + ">" + request.substr(begin, end - begin) + "</" + name + ">";
}

TEST(SoapAnswerTest, FindExtensionReadsTheWholeRecordOrNone) {
  Extension e = FullExtension();
  auto found = ParseFindExtension(
      Answer("<FindExtensionResponse xmlns=\"urn:vim25\">" + ExtensionElement(e, "returnval") +
             "</FindExtensionResponse>"));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  ExpectSameExtension(**found, e);

  auto none = ParseFindExtension(Answer("<FindExtensionResponse xmlns=\"urn:vim25\"></FindExtensionResponse>"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A found record registered again goes back as vCenter sent it, also what the tool does not model.
TEST(SoapAnswerTest, FoundExtensionIsSentBackAsItWas) {
  const std::string returnval =
      "<returnval xmlns:vim=\"urn:vim25\"><description><label>L&#13;1 &amp; &lt;2&gt;</label>"
      "<summary><![CDATA[a <b>]]></summary></description><vim:key>com.brivane.brn</vim:key>"
      "<!-- a comment --><version>2.4.0</version><a:b:company>Brivane</a:b:company><healthInfo><url>https://x/?a=1&amp;b=2</url></healthInfo>"
      "<resourceList xsi:type=\"ExtensionResourceInfo\" note=\"q&quot;&#10;\"><locale>en</locale></resourceList>"
      "</returnval>";
  auto found = ParseFindExtension(Answer("<FindExtensionResponse xmlns=\"urn:vim25\">" + returnval +
                                         "</FindExtensionResponse>"));
  ASSERT_TRUE(found && found->has_value());
  const Extension& first = **found;
  EXPECT_EQ(first.description.label, "L\r1 & <2>");
  EXPECT_EQ(first.raw_xml.find("vim:"), std::string::npos) << first.raw_xml;
  EXPECT_EQ(first.raw_xml.find("comment"), std::string::npos) << first.raw_xml;

  // Sent, then read as vCenter would read it: the same record, byte for byte.
  std::string request = RegisterExtensionRequest(kManager, first);
  auto begin = request.find("<extension>") + std::string("<extension>").size();
  std::string again = request.substr(begin, request.find("</extension>") - begin);
  EXPECT_EQ(again, first.raw_xml);
  auto reread = ParseFindExtension(Answer("<FindExtensionResponse xmlns=\"urn:vim25\"><returnval>" + again +
                                          "</returnval></FindExtensionResponse>"));
  ASSERT_TRUE(reread && reread->has_value());
  EXPECT_EQ((*reread)->raw_xml, first.raw_xml);
  EXPECT_EQ((*reread)->description.label, "L\r1 & <2>");
  EXPECT_EQ((*reread)->description.summary, "a <b>");
  EXPECT_EQ(first.company, "Brivane");
  EXPECT_EQ((*reread)->company, "Brivane");
  EXPECT_NE(first.raw_xml.find("<healthInfo><url>https://x/?a=1&amp;b=2</url></healthInfo>"), std::string::npos);

  // A name that cannot be written back as one: the record is sent from its fields instead.
  auto odd = ParseFindExtension(Answer("<FindExtensionResponse xmlns=\"urn:vim25\"><returnval><key>k</key>"
                                       "<p:0x/></returnval></FindExtensionResponse>"));
  ASSERT_TRUE(odd && odd->has_value());
  EXPECT_EQ((*odd)->raw_xml, "");
  EXPECT_NE(RegisterExtensionRequest(kManager, **odd).find("<key>k</key>"), std::string::npos);
}

TEST(SoapAnswerTest, ExtensionListWithTypedArray) {
  Extension first = FullExtension();
  Extension second;
  second.key = "com.marlowick.brivane";
  second.version = "1.0";
  second.lastHeartbeatTime = Time("2024-05-06T07:08:09Z");
  auto item = [](const Extension& e) {
    std::string element = ExtensionElement(e, "Extension");
    return element.insert(std::string("<Extension").size(), " xsi:type=\"Extension\"");
  };
  auto list = ParseExtensionList(Answer(
      "<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval><objects><obj type=\"ExtensionManager\">"
      "ExtensionManager</obj><propSet><name>extensionList</name><val xsi:type=\"ArrayOfExtension\">" +
      item(first) + item(second) + "</val></propSet></objects></returnval></RetrievePropertiesExResponse>"));
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  ExpectSameExtension((*list)[0], first);
  ExpectSameExtension((*list)[1], second);

  auto empty = ParseExtensionList(Answer("<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval><objects>"
                                         "<obj type=\"ExtensionManager\">ExtensionManager</obj></objects>"
                                         "</returnval></RetrievePropertiesExResponse>"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SoapDateTimeTest, FormatsUtcWithMillisecondsAndReadsCommonForms) {
  struct {
    std::string text, formatted;
  } cases[] = {
      {"2026-12-15T16:50:00.123Z", "2026-12-15T16:50:00.123Z"},
      {"2026-12-15T16:50:00Z", "2026-12-15T16:50:00.000Z"},
      {"2026-12-15T16:50:00.123456789Z", "2026-12-15T16:50:00.123Z"},
      {"2026-12-15T17:50:00.5+01:00", "2026-12-15T16:50:00.500Z"},
      {"2026-12-15T14:20:00-02:30", "2026-12-15T16:50:00.000Z"},
      {"1999-12-31T23:59:59.999Z", "1999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseDateTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(FormatDateTime(*t), c.formatted) << c.text;
  }
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-12-15 16:50:00Z", "2026-12-15T16:50:00+0100", "x"})
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
}

TEST(SoapDateTimeTest, RefusesTimesOutsideTheClocksRangeAndSignedFields) {
  // The clock counts nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11.
  for (const char* far : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "0000-01-01T00:00:00Z",
                          "1600-02-29T12:00:00Z", "2262-04-11T23:47:16Z", "1677-09-21T00:12:43Z",
                          "2262-04-11T23:00:00-01:00"}) {
    auto t = ParseDateTime(far);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().message, "parsing time \"" + std::string(far) + "\": year out of range");
  }
  for (const char* edge : {"2262-04-11T23:47:15.999Z", "1677-09-21T00:12:44.000Z"}) {
    auto t = ParseDateTime(edge);
    ASSERT_TRUE(t) << edge;
    EXPECT_EQ(FormatDateTime(*t), edge);
  }
  // Every field is plain digits: no sign, and a zone offset within a day.
  for (const char* bad : {"-026-12-15T16:50:00Z", "2026-12-15T-1:50:00Z", "2026-12-15T16:-5:00Z",
                          "2026-12-15T16:50:-1Z", "2026-12-15T16:50:00+-1:00", "2026-12-15T16:50:00+24:00",
                          "2026-12-15T16:50:00+01:60", "+026-12-15T16:50:00Z"}) {
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
  }
  EXPECT_EQ(FormatDateTime(*ParseDateTime("2026-12-15T16:50:00+23:59")), "2026-12-14T16:51:00.000Z");
}

TEST(SoapAnswerTest, TextSplitByACommentOrInstructionIsReadWhole) {
  auto found = ParseFindExtension(
      Answer("<FindExtensionResponse xmlns=\"urn:vim25\"><returnval><key>com.brivane<!-- x -->.vcenter.plugin</key>"
             "<version>1.<?pi x?>0</version><server><url>https://a</url><adminEmail>admin@brivane<!---->.example"
             "</adminEmail></server><company>A<![CDATA[&B]]> Co</company></returnval></FindExtensionResponse>"));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->key, "com.brivane.vcenter.plugin");
  EXPECT_EQ((*found)->version, "1.0");
  ASSERT_EQ((*found)->server.size(), 1u);
  EXPECT_EQ((*found)->server[0].adminEmail, std::vector<std::string>{"admin@brivane.example"});
  EXPECT_EQ((*found)->company, "A&B Co");
  auto fault = ParseEmptyAnswer(
      Answer("<soapenv:Fault><faultcode>x</faultcode><faultstring>Cannot<!-- --> complete</faultstring></soapenv:Fault>"));
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().message, "Cannot complete");
}

TEST(SoapAnswerTest, HeartbeatOutsideTheClocksRangeLeavesTheDefault) {
  auto found = ParseFindExtension(
      Answer("<FindExtensionResponse xmlns=\"urn:vim25\"><returnval><key>com.brivane.vcenter.plugin</key>"
             "<version>1.0</version><lastHeartbeatTime>2300-01-01T00:00:00Z</lastHeartbeatTime></returnval>"
             "</FindExtensionResponse>"));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->key, "com.brivane.vcenter.plugin");
  EXPECT_EQ((*found)->lastHeartbeatTime, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace brivane::soap
