/*
 * Checks the status line text, the set of known reason phrases and which statuses may carry a
 * body.
 */
#include "http1/status.h"

#include <gtest/gtest.h>

using namespace vyx;

TEST(Status, LinesPhrasesAndBodies) {
  int phrases = 0;
  for (int code = 0; code < 1000; ++code)
    if (!reasonPhrase(code).empty()) ++phrases;
  // Giving another code a phrase, or taking one away, changes this count. Codes without a phrase
  // get a generated one, and short codes are padded to three digits, as 042 below shows.
  EXPECT_EQ(phrases, 62);
  EXPECT_EQ(statusLine(true, 418), "HTTP/1.1 418 I'm a teapot\r\n");
  EXPECT_EQ(statusLine(false, 203), "HTTP/1.0 203 Non-Authoritative Information\r\n");
  EXPECT_EQ(statusLine(true, 999), "HTTP/1.1 999 status code 999\r\n");
  EXPECT_EQ(statusLine(true, 42), "HTTP/1.1 042 status code 42\r\n");
  EXPECT_EQ(statusLine(true, 100), "HTTP/1.1 100 Continue\r\n");
  EXPECT_EQ(statusLine(false, 511), "HTTP/1.0 511 Network Authentication Required\r\n");
  std::string head = "kept";
  appendStatusLine(head, true, 200);
  EXPECT_EQ(head, "keptHTTP/1.1 200 OK\r\n");
  EXPECT_FALSE(bodyAllowedForStatus(100));
  EXPECT_FALSE(bodyAllowedForStatus(199));
  EXPECT_FALSE(bodyAllowedForStatus(204));
  EXPECT_FALSE(bodyAllowedForStatus(304));
  EXPECT_TRUE(bodyAllowedForStatus(200));
  EXPECT_TRUE(bodyAllowedForStatus(205));
}
