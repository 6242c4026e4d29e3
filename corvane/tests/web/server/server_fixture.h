// The routes of the daemon behind a real listener inside the test process,
// over a Shared block that the test builds and changes as it likes.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "http_client.h"
#include "server.h"

namespace corvane::testing {

class ServerUnderTest {
 public:
  explicit ServerUnderTest(ControlContext control = {}, HttpLimits limits = {}, AnswerLimits answers = {}) {
    shared = std::make_shared<Shared>();
    events = std::make_shared<EventLog>();
    control.events = events;
    shared->events = events;
    shared->control = std::make_shared<const ControlContext>(std::move(control));
    shared->publish(std::make_shared<const std::string>(R"({"ts":0.0,"doc":1})"));
    site = std::make_shared<Site>(shared, events, answers);
    auto l = http_listen_tcp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    server_ = std::make_unique<HttpServer>(
        std::move(*l), [s = site](HttpRequest req) { handle_request(std::move(req), *s); }, std::move(limits),
        error_event_report(events));
    port_ = server_->local_port();
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~ServerUnderTest() {
    // Requests waiting for a render are answered first, so that the
    // listener's run does not wait for them.
    site->answers.stop();
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }

  RawConn connect() const { return RawConn::tcp(port_); }
  std::optional<HttpReply> request(std::string_view method, std::string_view target,
                                   std::string_view headers = {}, std::string_view body = {}) const {
    return http_request(connect(), method, target, headers, body);
  }

  SharedHandle shared;
  EventLogHandle events;
  std::shared_ptr<Site> site;

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvane::testing
