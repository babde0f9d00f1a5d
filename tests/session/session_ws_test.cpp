// The session loop over the real signalling client, against an in-process
// server: the code reaches the user interface and Quit says goodbye.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "session/session.h"
#include "session/testing/test_pki.h"
#include "session/testing/ws_server.h"
#include "session/ws.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;

// Runs a session against an in-process TLS WebSocket server and checks both directions. The
// server's handler sends a hello with a code, and the session, running on its own thread, passes
// it to the stub interface, whose WaitCode() blocks the test thread until it arrives. Quit() then
// makes the session send its leave message, which the handler reads and hands back through a
// promise.
class CodeUI final : public UI {
 public:
  core::Result<bool> Consent(const std::string&, const std::string&) override { return false; }
  void HideIndicator() override {}
  void ShowCode(const std::string& code) override {
    std::lock_guard lock(mu_);
    code_ = code;
    cv_.notify_all();
  }
  void ShowIndicator(const std::string&, std::function<void()>, std::function<void()>) override {}
  void ShowStatus(const std::string&) override {}

  // Returns an empty string if no code comes within 10 s, so the test fails instead of hanging.
  std::string WaitCode() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !code_.empty(); });
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string code_;
};

TEST(SessionOverWSTest, ShowsTheCodeAndLeavesOnQuit) {
  testing::TestPKI pki;
  std::promise<std::string> last;
  testing::TestWSServer server(pki.Issue({"localhost"}), [&](testing::TestWSServer::Peer& peer) {
    (void)peer.Write(R"({"type":"hello","code":"123456789","resume":"r1"})");
    core::Result<std::string> text = peer.Read(10s);
    last.set_value(text ? *text : "read failed: " + text.error().Message());
  });

  WSOptions options;
  options.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto ws =
      DialWS(fmt::format("https://localhost:{}", server.Port()), TLSConfig{pki.CAFile()}, options);
  ASSERT_TRUE(ws.has_value());
  auto ui = std::make_shared<CodeUI>();
  Session session(std::shared_ptr<WS>(std::move(*ws)), ui, Config{});
  // Declared after the session, so on every exit the thread is told to stop and joined before the
  // session is destroyed.
  std::jthread runner([&](std::stop_token token) { (void)session.Run(token); });

  EXPECT_EQ(ui->WaitCode(), "123456789");
  session.Quit(3s);
  EXPECT_EQ(last.get_future().get(), "{\"type\":\"leave\"}\n");
}

}  // namespace
}  // namespace ovrix::session
