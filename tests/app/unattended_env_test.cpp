/*
 * Feeds made-up environments to UnattendedFromEnv and checks either the settings it returns or the
 * exact error text. Each table row becomes a lookup function over its own map, so the variables of
 * the real process play no part. Each rejected row has just one thing wrong, so the expected error
 * does not depend on which variable is checked first.
 */
#include "app/unattended_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace ovrix::app {
namespace {

// The same 32 bytes as kNormal in lower case; the accepted row passes only if the result comes
// back in upper case.
constexpr char kLower[] =
    "sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:"
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
constexpr char kNormal[] =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// One byte short: 16 in the first line and 15 in the second make 31.
constexpr char kShort[] =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67";

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* error;  // nullptr: accepted
};

TEST(UnattendedFromEnv, ReadsAndChecksTheVariables) {
  const Case cases[] = {
      {"both set, fingerprint in lower case",
       {{kViewerFPVar, kLower}, {kTechnicianVar, "Erin Tech"}},
       nullptr},
      {"no fingerprint", {{kTechnicianVar, "Erin Tech"}}, "OVRIX_E2E_VIEWER_FP is not set"},
      {"empty fingerprint",
       {{kViewerFPVar, ""}, {kTechnicianVar, "Erin Tech"}},
       "OVRIX_E2E_VIEWER_FP is not set"},
      {"31 bytes",
       {{kViewerFPVar, kShort}, {kTechnicianVar, "Erin Tech"}},
       "OVRIX_E2E_VIEWER_FP: passkey: a sha-256 fingerprint has 32 bytes"},
      {"another algorithm",
       {{kViewerFPVar, "sha-1 AB:CD"}, {kTechnicianVar, "Erin Tech"}},
       "OVRIX_E2E_VIEWER_FP: passkey: fingerprint must be sha-256"},
      {"no technician", {{kViewerFPVar, kNormal}}, "OVRIX_E2E_TECHNICIAN is not set"},
      {"empty technician",
       {{kViewerFPVar, kNormal}, {kTechnicianVar, ""}},
       "OVRIX_E2E_TECHNICIAN is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Result<session::Unattended> u =
        UnattendedFromEnv([&c](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          // A missing variable gives nullopt and an empty one an empty string; the table expects
          // the same "is not set" error for both.
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    if (c.error == nullptr) {
      ASSERT_TRUE(u.has_value()) << u.error().Message();
      EXPECT_EQ(u->ViewerFP, kNormal);
      EXPECT_EQ(u->Technician, "Erin Tech");
      EXPECT_FALSE(u->RecentInput);
      EXPECT_FALSE(u->Notice);
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ovrix::app
