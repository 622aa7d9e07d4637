// Feedback reports: the request's checks, the body the relay receives, and how the
// relay's answers become the command's.
#include "report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/capture_sink.h"
#include "support/dispatch_call.h"

namespace tamri::report {
namespace {

// Checks a feedback report without a network, in the order it travels: the email and base64 length
// helpers, check_feedback, the JSON body, the reading of the relay's answer, and last the whole
// send. In the last tests a lambda takes the place of the HTTP post. It receives the body and a
// sending callback, and returns a RelayAnswer or an error string, so the tests can count posts and
// choose how they end.
TEST(Email, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a@b.c", true},         {"  a@b.c \t", true},  {"a@b@c.d", true},  {"a@.b", true},
      {"a@b.", true},          {"a@b", false},        {"@b.c", false},    {"a.b@c", false},
      {"a b@c.d", false},      {"a@b.c\u00A0x", false}, {"", false},      {"ab.c", false},
      {"a@b\u2003.c", false},
  };
  // The table's rule is loose: outer whitespace is ignored, but inside the address none may stand,
  // Unicode spaces included. Something must precede the @ and a dot must follow it, yet "a@.b" and
  // "a@b." pass.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_email(text), valid) << text;
}

TEST(Base64Length, Table) {
  // 273,068 characters are 68,267 groups of four, which decode to 204,801 bytes; with one "=" at
  // the end it is 204,800.
  const std::string full(273'068, 'A');
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"=", 0},
      {"==", 0},
      {"TWFu", 3},
      {"TWE=", 2},
      {"TQ==", 1},
      {"TWE", 2},
      {"TQ", 1},
      {"TWE= \n\u3000", 2},
      {full.substr(0, 273'067) + "=", 204'800},
      {full, 204'801},
      {"T===", 1},  // only two "=" count
  };
  // Each expected length is three quarters, rounded down, of the characters left after trimming
  // and dropping at most two "=". "TWE" gives 9 / 4 = 2, and "T===" keeps "T=" and gives 1. A
  // failure prints the size, as the text can be very long.
  for (const auto& [text, length] : cases) EXPECT_EQ(base64_decoded_len(text), length) << text.size();
}

FeedbackRequest request(std::string name = "Ann", std::string email = "ann@example.com",
                        std::string message = "It works") {
  return FeedbackRequest{std::move(name), std::move(email), std::move(message), std::nullopt};
}

TEST(FeedbackChecks, RefusalsInOrder) {
  test::ScopedCapture capture;
  // Decodes to 204,800 bytes, the largest attachment accepted; limit_over is one byte more and is
  // refused.
  const std::string limit_ok = std::string(273'067, 'A') + "=";
  const std::string limit_over(273'068, 'A');
  struct Case {
    FeedbackRequest req;
    std::string code;
    std::optional<std::string> detail;
  };
  auto with_attachment = [](std::string data) {
    auto r = request();
    r.attachment = FeedbackAttachment{" log.txt ", std::move(data)};
    return r;
  };
  // Rows with several faults fix the order: the name is reported before a bad email, and the email
  // before an empty message.
  const std::vector<Case> cases = {
      {request(" \t"), "invalid_argument", "name: empty"},
      {request(" ", "bad", " "), "invalid_argument", "name: empty"},
      {request("Ann", "a b@c.d", " "), "report_invalid_email", std::nullopt},
      {request("Ann", "ann@example.com", "\u3000"), "invalid_argument", "message: empty"},
      {with_attachment(limit_over), "invalid_argument", "attachment: 204801 bytes"},
  };
  for (const auto& c : cases) {
    auto checked = check_feedback(c.req);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), c.code);
    EXPECT_EQ(checked.error().detail(), c.detail);
  }
  EXPECT_TRUE(check_feedback(with_attachment(limit_ok)));
  // A lone "=" decodes to zero bytes, and an empty attachment is allowed.
  EXPECT_TRUE(check_feedback(with_attachment("=")));
}

TEST(FeedbackBody, ExactBytes) {
  // Name, email and message lose their outer whitespace, while the line break inside the message
  // stays.
  auto req = request(" Ann \n", "  ann@example.com ", "\tLine one\nline two  ");
  EXPECT_EQ(json::dump(build_feedback_message(req)),
            R"({"email":"ann@example.com","subject":"Tamri App Feedback from Ann",)"
            R"("message":"From: Ann\n\nLine one\nline two"})");
  // Unlike the sender's name, the file name keeps its leading space in the body.
  req.attachment = FeedbackAttachment{" log file.txt", "aGk="};
  EXPECT_EQ(json::dump(build_feedback_message(req)),
            R"({"email":"ann@example.com","subject":"Tamri App Feedback from Ann",)"
            R"("message":"From: Ann\n\nLine one\nline two",)"
            R"("attachment":{"name":" log file.txt","content_type":"text/plain","data_base64":"aGk="}})");
}

TEST(RelayAnswers, Table) {
  test::ScopedCapture capture;
  // A nullopt detail marks a row that must succeed, whatever the body says. For refusals, only a
  // string under "error" in a JSON object becomes the detail; a number, an array or HTML gives the
  // status line instead.
  const std::tuple<long, std::string, std::optional<std::string>> cases[] = {
      {201, "ignored", std::nullopt},
      {200, "", std::nullopt},
      {400, R"({"error":"x"})", "x"},
      {400, R"({"error":3})", "400 Bad Request"},
      {400, R"(["error"])", "400 Bad Request"},
      {502, "<html><body>Bad gateway</body></html>", "502 Bad Gateway"},
      {599, "", "599 <unknown status code>"},
  };
  for (const auto& [status, body, detail] : cases) {
    auto outcome = relay_outcome({status, body});
    if (!detail) {
      EXPECT_TRUE(outcome) << status;
      continue;
    }
    ASSERT_FALSE(outcome) << status;
    EXPECT_EQ(outcome.error().code(), "report_rejected");
    EXPECT_EQ(outcome.error().detail(), detail);
  }
}

TEST(SendFeedback, CommandPostsOnceAndNeverLogsTheContent) {
  test::ScopedCapture capture;
  test::InlineDispatcher calls;
  std::vector<std::string> bodies;
  register_commands(calls.dispatcher, [&](std::string body, const std::function<void()>& sending)
                                          -> expected<RelayAnswer, std::string> {
    sending();
    bodies.push_back(std::move(body));
    return RelayAnswer{201, ""};
  });
  // The unknown "extra" field must not make the request unreadable.
  auto sent = calls.call("send_feedback",
                         R"({"req":{"name":"Ann","email":"secret@example.com","message":"private words",)"
                         R"("attachment":{"name":"a.txt","data_base64":"c2VjcmV0"},"extra":1}})");
  EXPECT_TRUE(sent.ok()) << sent.json;
  EXPECT_EQ(sent.json, "null");
  ASSERT_EQ(bodies.size(), 1u);
  // The email, the message and the attachment data each carry a word to search for, so a log line
  // quoting one of them fails here.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("private"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
  }
  EXPECT_EQ(capture.lines().front(), "sending feedback attachment=true");

  // A refused request sends nothing; an unreadable one is the shell's argument error.
  auto refused = calls.call("send_feedback", R"({"req":{"name":"Ann","email":"nope","message":"m"}})");
  EXPECT_EQ(refused.json, R"({"code":"report_invalid_email","detail":null})");
  auto unreadable = calls.call("send_feedback", R"({"req":{"name":"Ann","email":"a@b.c"}})");
  // An argument error is a bare JSON string, whereas the command's own errors are objects with
  // code and detail.
  EXPECT_EQ(unreadable.json.front(), '"');
  // Still the one body from the first call, so neither failed call reached the post.
  EXPECT_EQ(bodies.size(), 1u);
}

TEST(SendFeedback, ClientFailureIsReportFailed) {
  // A send that fails says so after "sending feedback"; a client that cannot be made
  // fails before it, and nothing was being sent.
  for (const bool client_made : {true, false}) {
    // Made anew in each pass, so the line logged in the first pass is not counted in the second.
    test::ScopedCapture capture;
    auto outcome = send_feedback(request(), [&](std::string, const std::function<void()>& sending)
                                                -> expected<RelayAnswer, std::string> {
      if (!client_made) return unexpected(std::string("the TLS library could not start"));
      sending();
      return unexpected(std::string("Timeout was reached"));
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), "report_failed");
    // The client's error string becomes the detail unchanged.
    EXPECT_EQ(outcome.error().detail(), client_made ? "Timeout was reached" : "the TLS library could not start");
    const auto lines = capture.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sending feedback attachment=false"), client_made ? 1 : 0);
  }
}

}  // namespace
}  // namespace tamri::report
