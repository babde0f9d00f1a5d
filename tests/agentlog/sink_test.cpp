#include "agentlog/sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agentlog/file.h"
#include "agentlog/redactor.h"
#include "core/log.h"
#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

// The chain the start-up builds: Logf -> WriterSink -> Redactor -> File.
TEST(WriterSinkTest, LogfLinesReachTheFileRedacted) {
  test::TempFolder dir;
  auto opened = OpenNamed(dir.Path("logs"), "agent.log");
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<File> file = std::move(*opened);

  const auto previous =
      core::SetLogSink(std::make_shared<WriterSink>(std::make_shared<Redactor>(file)));
  core::Logf("signalling: dial {}", "wss://relay.example/agent?ticket=s3cret-T&lang=en");
  core::Logf(R"(signalling: sent {{"credential" : "pa55", "monitor": 1}})");
  const core::Status closed = file->Close();
  // The file refuses this line; the sink must drop the error quietly.
  core::Logf("after close");
  core::SetLogSink(previous);
  ASSERT_TRUE(closed) << closed.error().Message();

  std::istringstream content(test::ReadFile(dir.Path("logs/agent.log")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(content, line);)
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // Each line keeps Logf's "YYYY/MM/DD HH:MM:SS " stamp in front.
  EXPECT_EQ(lines[0].substr(20),
            "signalling: dial wss://relay.example/agent?ticket=[hidden]&lang=en");
  EXPECT_EQ(lines[1].substr(20), R"(signalling: sent {"credential" : "[hidden]", "monitor": 1})");
}

}  // namespace
}  // namespace ovrix::agentlog
