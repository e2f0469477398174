#include "platform/foundation/Status.h"
#include "platform/foundation/StatusOr.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace quenlet;

namespace {

Error sampleError() { return Error{"quenlet.test", 7, "it broke", std::string("the wire was cut")}; }

}  // namespace

TEST(Status, IsOkByDefaultAndCarriesItsErrorOtherwise) {
    const Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.toString(), "OK");

    const Status failed = sampleError();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), sampleError());
    EXPECT_EQ(failed.toString(), "quenlet.test 7: it broke (the wire was cut)");
    EXPECT_NE(failed, ok);
}

TEST(Status, CopiesAndMovesKeepTheErrorApartFromTheOriginal) {
    Status original = sampleError();
    Status copy = original;
    EXPECT_EQ(copy, original);
    original = Status();
    EXPECT_TRUE(original.ok());
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error(), sampleError());

    Status moved = std::move(copy);
    EXPECT_EQ(moved.error(), sampleError());
    copy = moved;  // assignment over a moved-from status
    EXPECT_EQ(copy, moved);
    const Status& same = copy;
    copy = same;  // assignment to itself
    EXPECT_EQ(copy.error(), sampleError());
}

TEST(StatusOr, HoldsAValueOrTheFailureThatReplacesIt) {
    StatusOr<std::string> value = std::string("text");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, "text");
    EXPECT_EQ(value->size(), 4u);
    EXPECT_EQ(std::move(value).value(), "text");

    const StatusOr<std::string> failed = sampleError();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().error(), sampleError());

    // An ok status brings no value: it must not pass for a success.
    const StatusOr<int> empty = Status();
    EXPECT_FALSE(empty.ok());
}

// Reading what is not there is the caller's fault: it ends the process with a message that says which read
// and, for a value, the error that stands in its place.
TEST(StatusDeathTest, ReadingWhatIsNotThereEndsTheProcessWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Status().error(), "Status::error\\(\\) on an ok status");
    const StatusOr<std::string> failed = sampleError();
    EXPECT_DEATH((void)failed.value(), "StatusOr::value\\(\\) on a failure: quenlet.test 7: it broke");
    EXPECT_DEATH((void)failed->size(), "StatusOr::value\\(\\) on a failure");
    EXPECT_DEATH((void)*StatusOr<int>(Status()), "a result with neither a value nor an error");
}
