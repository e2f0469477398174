#include "tcp/UnknownIdentifierReports.h"

#include <gtest/gtest.h>

using namespace quenlet;
using namespace std::chrono_literals;

namespace {

using Clock = UnknownIdentifierReports::Clock;

TEST(UnknownIdentifierReports, EachIdentifierOnceUntilForgottenOrTheWindowHasPassed) {
    UnknownIdentifierReports reports(8, 10s);
    const Clock::time_point t0{};
    EXPECT_TRUE(reports.shouldReport(7, t0));
    EXPECT_FALSE(reports.shouldReport(7, t0 + 1ms));
    EXPECT_FALSE(reports.shouldReport(7, t0 + 9s));
    EXPECT_TRUE(reports.shouldReport(2.5, t0)) << "2.5 is not 2";
    EXPECT_TRUE(reports.shouldReport(-0.0, t0));
    EXPECT_FALSE(reports.shouldReport(0, t0)) << "-0 and 0 are one identifier";

    reports.forget(7);
    EXPECT_TRUE(reports.shouldReport(7, t0 + 2s)) << "used again, then missed again";
    // The first report's entry expires, but the identifier is held from its latest report.
    EXPECT_FALSE(reports.shouldReport(7, t0 + 11s));
    EXPECT_TRUE(reports.shouldReport(7, t0 + 12s));
    EXPECT_TRUE(reports.shouldReport(2.5, t0 + 12s));
}

TEST(UnknownIdentifierReports, PastTheBoundNothingIsReportedUntilTheOldestExpire) {
    UnknownIdentifierReports reports(3, 10s);
    const Clock::time_point t0{};
    for (const double id : {1.0, 2.0, 3.0})
        EXPECT_TRUE(reports.shouldReport(id, t0 + std::chrono::seconds(static_cast<int>(id))));
    // Forgetting frees the identifier, not the room: more identifiers than the bound, reported over and over,
    // cannot push each other out and so cannot keep reporting.
    reports.forget(1);
    for (const double id : {4.0, 1.0, 5.0}) EXPECT_FALSE(reports.shouldReport(id, t0 + 5s));
    EXPECT_EQ(reports.sizeForTesting(), 3u);

    EXPECT_TRUE(reports.shouldReport(4, t0 + 11s));  // the report of 1 has expired
    EXPECT_FALSE(reports.shouldReport(5, t0 + 11s));
    EXPECT_FALSE(reports.shouldReport(2, t0 + 11s)) << "still within its window";
    EXPECT_TRUE(reports.shouldReport(5, t0 + 13s));
    EXPECT_EQ(reports.sizeForTesting(), 2u);
}

}  // namespace
