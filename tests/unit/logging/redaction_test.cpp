#include "logging/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace brivane {
namespace {

// Each way the texts around the tool write a secret: a SOAP body or a fault (XML), a URL, JSON,
// the tool's own quoting, and Basic authorization (base64 of user ":" password).
TEST(SecretRedactor, FindsASecretInEveryFormItIsWrittenIn) {
  SecretRedactor redactor;
  redactor.Add("Sim<Pa&ss>'\"24");
  redactor.Add("pa ss/w\xC3\xB6rd%9");
  redactor.Add("Vc-Pa55!!", "administrator@vsphere.local");
  redactor.Add("Key-\xFF-2024");
  redactor.Add("abc", "administrator@vsphere.local");  // too short: neither it nor its Basic form
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"as it is", "password Sim<Pa&ss>'\"24 end", "password <redacted> end"},
      {"XML as the SOAP writer escapes it", "<password>Sim&lt;Pa&amp;ss&gt;&apos;&quot;24</password>",
       "<password><redacted></password>"},
      {"XML text as pugixml writes it", "<p>Sim&lt;Pa&amp;ss&gt;'\"24</p>", "<p><redacted></p>"},
      {"XML character references", "Sim&#60;Pa&#x26;ss&#X3E;&#39;&#0034;24", "<redacted>"},
      {"URL, upper-case hex", "?p=pa%20ss%2Fw%C3%B6rd%259&x", "?p=<redacted>&x"},
      {"URL, lower-case hex", "?p=pa%20ss%2fw%c3%b6rd%259&x", "?p=<redacted>&x"},
      {"URL, some characters left as they are", "/pa%20ss/w%C3%B6rd%259/", "/<redacted>/"},
      {"URL, every character escaped", "%53%69%6D%3C%50%61%26%73%73%3E%27%22%32%34", "<redacted>"},
      {"JSON with escapes", "{\"p\":\"pa ss\\/w\\u00f6rd%9\"}", "{\"p\":\"<redacted>\"}"},
      {"quoted as the tool quotes", "\"Sim<Pa&ss>'\\\"24\"", "\"<redacted>\""},
      {"Basic authorization", "Authorization: Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOlZjLVBhNTUhIQ==\n",
       "Authorization: Basic <redacted>\n"},
      {"Basic authorization without padding", "b=YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOlZjLVBhNTUhIQ&",
       "b=<redacted>&"},
      {"Basic authorization URL-encoded", "b=YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOlZjLVBhNTUhIQ%3D%3D&",
       "b=<redacted>&"},
      {"the user name alone stays", "user administrator@vsphere.local", "user administrator@vsphere.local"},
      {"a short password's Basic form stays", "Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOmFiYw==",
       "Basic YWRtaW5pc3RyYXRvckB2c3BoZXJlLmxvY2FsOmFiYw=="},
      {"a byte that is not UTF-8, as JSON writes it", "\"Key-\\ufffd-2024\"", "\"<redacted>\""},
      {"a byte that is not UTF-8, replaced", "Key-\xEF\xBF\xBD-2024.", "<redacted>."},
      {"a byte that is not UTF-8, as the tool quotes it", "Key-\\xff-2024", "<redacted>"},
      {"half a secret stays", "Sim&lt;Pa&amp;s and pa%20ss", "Sim&lt;Pa&amp;s and pa%20ss"},
      {"escaped, but another last character", "Sim&lt;Pa&amp;ss&gt;&apos;&quot;25",
       "Sim&lt;Pa&amp;ss&gt;&apos;&quot;25"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactor.Apply(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace brivane
