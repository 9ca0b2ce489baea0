/*
 * Feeds command lines straight into the dispatch tree, without sockets, and checks which handler
 * ran, which decoded bytes it got, how many characters were consumed and what reply was written.
 * FlightTreeTest loads the whole flight table, while SmallTreeTest starts empty so that a test
 * controls which templates exist and in what order. Handlers report through the process-wide
 * recorder, which both fixtures empty in SetUp to keep calls from an earlier test out. The reply
 * tests also share the written texts and two globals, which have to be set before the line is
 * dispatched.
 */
#include "platform/atcodec/atcodec_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "atcodec_test_support.h"

namespace {

using namespace atcodec_test;

class FlightTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(atcodec_init_tree(&tree_), 0);
    ids_ = register_flight(&tree_);
    recorder().take();
  }
  void TearDown() override { atcodec_free_tree(&tree_); }

  // -1 when nothing matched.
  int32_t dispatch(const std::string& line) {
    // The count is passed on only when the dispatcher returns 0, so a value left in consumed by a
    // failed match cannot look like a success.
    int32_t consumed = -1;
    const int32_t result =
        atcodec_tree_dispatch(&tree_, reinterpret_cast<const uint8_t*>(line.data()),
                              static_cast<int32_t>(line.size()), nullptr, &consumed);
    return result == 0 ? consumed : -1;
  }

  atcodec_tree_t tree_{};
  std::vector<int32_t> ids_;
};

TEST_F(FlightTreeTest, EveryRegistrationKeepsItsOwnMessageId) {
  ASSERT_EQ(ids_.size(), kFlightTemplates.size() + kFlightReplies.size());
  // A set drops duplicates, so equal sizes mean that no two registrations share an id.
  EXPECT_EQ(std::set<int32_t>(ids_.begin(), ids_.end()).size(), ids_.size());
  // Later registrations split the trie under earlier leaves; the ids stay good.
  for (size_t i = 0; i < kFlightTemplates.size(); ++i) {
    ASSERT_GE(ids_[i], 0);
    EXPECT_STREQ(atcodec_tree_template(&tree_, ids_[i]), kFlightTemplates[i]);
  }
  // The fixed replies were registered after the twenty templates, hence 20 and 21.
  EXPECT_STREQ(atcodec_tree_template(&tree_, ids_[20]), "OK\r");
  EXPECT_STREQ(atcodec_tree_template(&tree_, ids_[21]), "ERROR\r");
  // The root node ends no message, and ids outside the tree must give nullptr instead of some
  // node's text.
  EXPECT_EQ(atcodec_tree_template(&tree_, tree_.root), nullptr);
  EXPECT_EQ(atcodec_tree_template(&tree_, -1), nullptr);
  EXPECT_EQ(atcodec_tree_template(&tree_, 100000), nullptr);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The args are compared only when command is not negative.
struct LineCase {
  const char* name;
  std::string line;
  int command;  // -1: no template matches
  Bytes args;
};

class FlightLineTest : public FlightTreeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(FlightLineTest, CallsTheMatchingHandlerWithDecodedArguments) {
  const LineCase& c = GetParam();
  const int32_t consumed = dispatch(c.line);
  const std::vector<Call> calls = recorder().take();
  // A rejected line must leave no trace: nothing consumed, and no handler called with the
  // arguments decoded before the mismatch.
  if (c.command < 0) {
    EXPECT_EQ(consumed, -1);
    EXPECT_TRUE(calls.empty());
    return;
  }
  // The closing carriage return counts as consumed too.
  EXPECT_EQ(consumed, static_cast<int32_t>(c.line.size()));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, c.command);
  EXPECT_EQ(calls[0].args, c.args);
}

// Float arguments travel as the decimal value of their 32 bits: 15.0f is 0x41700000, written
// 1097859072, and -0.1f has its top bit set, so it is written as the negative number -1110651699.
uint32_t bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// The quotes of the template are matched but not stored. For the Config case below this gives 4
// bytes for the number, 4 + 20 + 1 for the key and 4 + 4 + 1 for the value, 38 in all.
Bytes config_args(uint32_t seq, const std::string& key, const std::string& value) {
  Bytes out = words({seq});
  append_string(out, key);
  append_string(out, value);
  return out;
}

// One accepted line for each of the twenty templates, then the edge cases. Numbers are kept modulo
// 2 to the 32: 4294967297 is 2^32 + 1 and decodes to 1, and -1 decodes to 0xFFFFFFFF. The rejected
// lines pin down how strict matching is: letter case, argument count, blanks, signs, empty strings
// and the closing carriage return all matter. The last case uses bytes above 0x7F, which are
// negative where char is signed.
INSTANTIATE_TEST_SUITE_P(
    Commands, FlightLineTest,
    ::testing::Values(
        LineCase{"Ref", "AT*REF=1,290718208\r", kRef, words({1, 290718208})},
        LineCase{"Pmode", "AT*PMODE=2,2\r", kPmode, words({2, 2})},
        LineCase{"Misc", "AT*MISC=3,2,20,2000,3000\r", kMisc, words({3, 2, 20, 2000, 3000})},
        LineCase{"Gain", "AT*GAIN=4,1,2,3,4,5,6,7,8,9,10,11\r", kGain,
                 words({4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
        LineCase{"Anim", "AT*ANIM=5,3,2\r", kAnim, words({5, 3, 2})},
        LineCase{"Visp", "AT*VISP=6,1,2,3,4,5,6,7,8,9\r", kVisp,
                 words({6, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        LineCase{"Viso", "AT*VISO=7,1\r", kViso, words({7, 1})},
        LineCase{"Cap", "AT*CAP=8\r", kCap, words({8})},
        LineCase{"Zap", "AT*ZAP=9,2\r", kZap, words({9, 2})},
        LineCase{"Cad", "AT*CAD=10,2,1097859072\r", kCad, words({10, 2, bits(15.0f)})},
        LineCase{"Ftrim", "AT*FTRIM=11\r", kFtrim, words({11})},
        LineCase{"Mtrim", "AT*MTRIM=12,0,-1,1\r", kMtrim, words({12, 0, 0xFFFFFFFF, 1})},
        LineCase{"Pol", "AT*POL=13,1,2,3,4,5\r", kPol, words({13, 1, 2, 3, 4, 5})},
        LineCase{"Pcmd", "AT*PCMD=14,1,-1110651699,0,1056964608,0\r", kPcmd,
                 words({14, 1, bits(-0.1f), 0, bits(0.5f), 0})},
        LineCase{"Config", "AT*CONFIG=15,\"general:navdata_demo\",\"TRUE\"\r", kConfig,
                 config_args(15, "general:navdata_demo", "TRUE")},
        LineCase{"Ctrl", "AT*CTRL=16,4,0\r", kCtrl, words({16, 4, 0})},
        LineCase{"Led", "AT*LED=17,2,1073741824,3\r", kLed, words({17, 2, bits(2.0f), 3})},
        LineCase{"Comwdg", "AT*COMWDG=18\r", kComwdg, words({18})},
        LineCase{"Pwm", "AT*PWM=19,10,20,30,40\r", kPwm, words({19, 10, 20, 30, 40})},
        LineCase{"Aflight", "AT*AFLIGHT=20,1\r", kAflight, words({20, 1})},
        LineCase{"SequenceWrapsModulo2To32", "AT*REF=4294967297,0\r", kRef, words({1, 0})},
        LineCase{"LowerCaseRejected", "at*ref=1,2\r", -1, {}},
        LineCase{"WrongArityRejected", "AT*REF=1\r", -1, {}},
        LineCase{"TooManyArgumentsRejected", "AT*PCMD=1,2,3,4,5,6,7\r", -1, {}},
        LineCase{"BlankBeforeEqualsRejected", "AT*REF =1,2\r", -1, {}},
        LineCase{"BlankInsideRejected", "AT*REF=1, 2\r", -1, {}},
        LineCase{"LeadingPlusRejected", "AT*REF=+1,2\r", -1, {}},
        LineCase{"LoneMinusRejected", "AT*REF=5,-\r", -1, {}},
        LineCase{"UnknownCommandRejected", "AT*XYZ=1\r", -1, {}},
        LineCase{"BarePrefixRejected", "AT*\r", -1, {}},
        LineCase{"EmptyLineRejected", "\r", -1, {}},
        LineCase{"EmptyConfigKeyRejected", "AT*CONFIG=1,\"\",\"v\"\r", -1, {}},
        LineCase{"EmptyConfigValueRejected", "AT*CONFIG=1,\"k\",\"\"\r", -1, {}},
        LineCase{"UnterminatedQuoteRejected", "AT*CONFIG=1,\"key\r", -1, {}},
        LineCase{"MissingCarriageReturnRejected", "AT*REF=1,2", -1, {}},
        LineCase{"HighBytesRejected", "AT*\xc1\xd2=1\r", -1, {}}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.name; });

// A fixed text has no handler to call, yet it counts as a match, and its length with the carriage
// return is reported: 3 and 6.
TEST_F(FlightTreeTest, FixedReplyTextIsConsumedWithoutAHandler) {
  EXPECT_EQ(dispatch("OK\r"), 3);
  EXPECT_EQ(dispatch("ERROR\r"), 6);
  EXPECT_TRUE(recorder().take().empty());
}

// The first command is 11 characters long with its carriage return, so a caller can go on with the
// second one at offset 11.
TEST_F(FlightTreeTest, ConsumesOnlyTheMatchedCommand) {
  EXPECT_EQ(dispatch("AT*REF=1,2\rAT*PCMD=1,0,0,0,0,0\r"), 11);
}

class SmallTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(atcodec_init_tree(&tree_), 0);
    recorder().take();
  }
  void TearDown() override { atcodec_free_tree(&tree_); }

  // The handler number is both the index into kRecordHandlers and the value dispatch returns when
  // that handler runs, so it must stay below 20.
  int32_t add(const char* templ, int handler) {
    return atcodec_register_tree(&tree_, templ, kWordA, kRecordHandlers[handler], kWordB);
  }

  // The handler that ran, -1 for none.
  int dispatch(const std::string& line, atcodec_write_op_t write = nullptr) {
    // The dispatcher's result and count are ignored here; the recorder alone tells what happened.
    // More than one call for a single line fails the test.
    int32_t consumed = 0;
    atcodec_tree_dispatch(&tree_, reinterpret_cast<const uint8_t*>(line.data()),
                          static_cast<int32_t>(line.size()), write, &consumed);
    const std::vector<Call> calls = recorder().take();
    EXPECT_LE(calls.size(), 1u);
    return calls.empty() ? -1 : calls[0].command;
  }

  atcodec_tree_t tree_{};
};

// The three templates share "AT*X=" and differ after it. "7" fails the first at the missing comma
// and falls through to the second; "abc" fails both number templates and reaches the string one.
// Registered first, the string template could have taken the numeric lines as well. The last check
// shows that the first id survives the later registrations.
TEST_F(SmallTreeTest, TemplatesSharingAPrefixAreTriedInRegistrationOrder) {
  const int32_t pair = add("AT*X=%d,%d\r", 0);
  const int32_t one = add("AT*X=%d\r", 1);
  const int32_t text = add("AT*X=%s\r", 2);
  ASSERT_GE(pair, 0);
  ASSERT_GE(one, 0);
  ASSERT_GE(text, 0);
  EXPECT_EQ(dispatch("AT*X=1,2\r"), 0);
  EXPECT_EQ(dispatch("AT*X=7\r"), 1);
  EXPECT_EQ(dispatch("AT*X=abc\r"), 2);
  EXPECT_STREQ(atcodec_tree_template(&tree_, pair), "AT*X=%d,%d\r");
}

// For "AT*SEQ=5" the template "AT*S%d" is tried first, fails because "E" is no digit, and the
// search goes on to the longer prefix. "AT*SE" fits neither, so a partly matched prefix must not
// count.
TEST_F(SmallTreeTest, ShorterPrefixIsTriedBeforeTheLongerOne) {
  const int32_t shorter = add("AT*S%d\r", 0);
  const int32_t longer = add("AT*SEQ=%d\r", 1);
  const int32_t other = add("AT*T=%d\r", 2);
  EXPECT_EQ(dispatch("AT*S9\r"), 0);
  EXPECT_EQ(dispatch("AT*SEQ=5\r"), 1);
  EXPECT_EQ(dispatch("AT*T=5\r"), 2);
  EXPECT_EQ(dispatch("AT*SE\r"), -1);
  EXPECT_STREQ(atcodec_tree_template(&tree_, shorter), "AT*S%d\r");
  EXPECT_STREQ(atcodec_tree_template(&tree_, longer), "AT*SEQ=%d\r");
  EXPECT_STREQ(atcodec_tree_template(&tree_, other), "AT*T=%d\r");
}

// A template without arguments still calls its handler. In the second one the backslash only
// escapes the bracket: the input must hold "[" alone, and a line that contains the backslash
// matches nothing.
TEST_F(SmallTreeTest, TemplateWithoutArgumentsAndEscapedPrefix) {
  add("AT*TRST\r", 0);
  add("AT\\[%d\r", 1);  // the prefix holds a literal "["
  EXPECT_EQ(dispatch("AT*TRST\r"), 0);
  EXPECT_EQ(dispatch("AT[4\r"), 1);
  EXPECT_EQ(dispatch("AT\\[4\r"), -1);
}

// The limit applies to the literal text before the first argument; "%d" and the carriage return
// come on top of the 1023. A refused registration, like a null template, returns -1.
TEST_F(SmallTreeTest, PrefixLongerThan1023CharactersIsRefused) {
  const std::string longest = std::string(1023, 'P') + "%d\r";
  const std::string too_long = std::string(1024, 'Q') + "%d\r";
  EXPECT_GE(add(longest.c_str(), 0), 0);
  EXPECT_EQ(add(too_long.c_str(), 1), -1);
  EXPECT_EQ(atcodec_register_tree(&tree_, nullptr, 0, nullptr, 0), -1);
}

// Replies: the handler names a message and fills the reply area.
std::vector<std::string>& written() {
  static std::vector<std::string> texts;
  return texts;
}
// The message id that replying_handler hands back. Ids belong to one tree, so each reply test sets
// it again after its own registration.
int32_t g_reply_id = -1;
int32_t g_write_result = 13;

// The text is copied at once, by length and not up to a zero byte, so the tests do not depend on
// the buffer after the call.
int32_t fake_write(const uint8_t* buffer, int32_t* length) {
  written().emplace_back(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*length));
  return g_write_result;
}

// Doubles the first argument into the reply area, which shows that the reply text is built from
// what the handler wrote and not from the command. It records itself as 7, a number the add calls
// in these tests do not use. The reply id must arrive as -1, meaning that no reply has been chosen
// yet.
int32_t replying_handler(atcodec_buffer_t* args, atcodec_buffer_t* reply, int32_t* reply_id,
                         int32_t call_word) {
  EXPECT_EQ(call_word, 1);
  EXPECT_EQ(*reply_id, -1);
  atcodec_put_u32(reply, atcodec_get_u32(args) * 2);
  *reply_id = g_reply_id;
  recorder().add(7, args);
  return 0;
}

// The reply message may hold arguments of its own: 21 is doubled to 42, stored as a word in the
// reply area and printed through "R=%d".
TEST_F(SmallTreeTest, HandlerReplyIsFormattedFromTheReplyAreaAndWritten) {
  written().clear();
  g_write_result = 13;
  g_reply_id = atcodec_register_fixed_tree(&tree_, "R=%d\r");
  ASSERT_GE(atcodec_register_tree(&tree_, "AT*Q=%d\r", 0, replying_handler, 3), 0);
  EXPECT_EQ(dispatch("AT*Q=21\r", fake_write), 7);
  EXPECT_EQ(written(), std::vector<std::string>{"R=42\r"});
}

// A second handler sits on the same template. If a failed write counted as "no match", the search
// would go on and run it too; one recorded call and one write show that it stops.
TEST_F(SmallTreeTest, FailedReplyDoesNotRunAnotherHandlerOnTheSameLine) {
  written().clear();
  g_write_result = 12;
  g_reply_id = atcodec_register_fixed_tree(&tree_, "OK\r");
  ASSERT_GE(atcodec_register_tree(&tree_, "AT*Q=%d\r", 0, replying_handler, 3), 0);
  add("AT*Q=%d\r", 1);
  EXPECT_EQ(dispatch("AT*Q=1\r", fake_write), 7);
  EXPECT_EQ(written().size(), 1u);
}

// No message has the id 12345, so the write function is not called, although the handler itself
// has run and the command counts as handled.
TEST_F(SmallTreeTest, ReplyToAnUnknownMessageIsNotSent) {
  written().clear();
  g_write_result = 13;
  g_reply_id = 12345;
  ASSERT_GE(atcodec_register_tree(&tree_, "AT*Q=%d\r", 0, replying_handler, 3), 0);
  EXPECT_EQ(dispatch("AT*Q=1\r", fake_write), 7);
  EXPECT_TRUE(written().empty());
}

// The tree has no initialiser, unlike in the fixtures, so atcodec_init_tree alone must set
// whatever dispatch reads. A line without a match gives 1, which FlightTreeTest::dispatch turns
// into -1.
TEST(EmptyTreeTest, MatchesNothing) {
  atcodec_tree_t tree;
  ASSERT_EQ(atcodec_init_tree(&tree), 0);
  int32_t consumed = 0;
  const std::string line = "AT*REF=1,2\r";
  EXPECT_EQ(atcodec_tree_dispatch(&tree, reinterpret_cast<const uint8_t*>(line.data()),
                                  static_cast<int32_t>(line.size()), nullptr, &consumed),
            1);
  atcodec_free_tree(&tree);
}

}  // namespace
