// The app modules as the bridge sees them: registered classes, export names, and calls through exports.
#include "modules/PingWrapper.h"
#include "modules/Rating.h"

#include "modules/CallbackProbe.h"
#include "support/EchoRecorder.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/utsname.h>

using namespace quenlet;
using namespace quenlet::test;
using namespace std::chrono_literals;

namespace {

// Searches the exports by resolved name and returns a copy of the first match. On a miss it
// records a non-fatal failure and returns a placeholder with an empty body, so the caller goes on
// to fail its own checks instead of crashing.
MethodExport exportNamed(Module& module, const std::string& name) {
    for (auto& method : module.methodExports())
        if (method.resolvedName() == name) return method;
    ADD_FAILURE() << "no export named " << name;
    return MethodExport{"", name, [](const Arguments&) {}};
}

TEST(ScriptModules, RegisteredUnderTheirClassNamesWithTheirScriptMethods) {
    struct Case {
        const char* className;
        std::vector<std::string> methods;
    };
    const Case cases[] = {
        {"Rating", {"getVersion", "requestReview"}},
        {"PingWrapper", {"ping"}},
    };
    // ASSERT_TRUE inside the loop ends the whole test at the first class missing from the
    // registry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        const auto entry = ModuleRegistry::shared().find(c.className);
        ASSERT_TRUE(entry);
        const auto module = entry->create();
        EXPECT_EQ(Module::scriptName(*module, c.className), c.className);
        EXPECT_EQ(module->methodQueue(), nullptr) << "the bridge gives each its own serial queue";
        std::vector<std::string> names;
        for (const auto& method : module->methodExports()) {
            // An empty scriptName means no override, so the names compared are the ones
            // resolvedName gives by default.
            EXPECT_TRUE(method.scriptName.empty());
            names.push_back(method.resolvedName());
        }
        // Vector equality depends on order, so the exports must come in the listed order with
        // nothing extra.
        EXPECT_EQ(names, c.methods);
    }
}

TEST(Rating, GetVersionAnswersNullThenTheSystemReleaseOnEveryCall) {
    utsname names{};
    // The expected version is this system's release string as uname reports it.
    ASSERT_EQ(::uname(&names), 0);
    Rating rating;
    const auto getVersion = exportNamed(rating, "getVersion");
    // Each call gets a fresh probe, so the second call must answer exactly as the first did: one
    // callback call with a null error and the release.
    for (int call = 0; call < 2; ++call) {
        CallbackProbe answer;
        getVersion.invoke(Arguments({answer.make()}));
        EXPECT_EQ(answer.calls(), std::vector<Value>{Value::array({nullptr, names.release})});
    }
}

TEST(Rating, GetVersionWithNothingToCallDoesNotFail) {
    LogCapture logs;
    Rating rating;
    const auto getVersion = exportNamed(rating, "getVersion");
    // None of these carries a callable callback: no arguments, an empty argument, a string, and a
    // default-made Callback. Each must return without a log record.
    const Arguments cases[] = {
        Arguments(),
        Arguments({std::monostate{}}),
        Arguments({Value("not a function")}),
        Arguments({Callback()}),
    };
    for (const auto& args : cases) getVersion.invoke(args);
    EXPECT_TRUE(logs.records().empty());
}

TEST(Rating, RequestReviewPassesEachRequestOnAndAnswersNothing) {
    LogCapture logs;
    Rating rating;
    const auto requestReview = exportNamed(rating, "requestReview");
    CallbackProbe stray;
    // The callback passed to the second call must never be called, even though each call logs the
    // same line.
    requestReview.invoke(Arguments());
    requestReview.invoke(Arguments({stray.make()}));
    EXPECT_EQ(logs.texts(),
              std::vector<std::string>(2, "review requested (this system has no store to show a review prompt)"));
    EXPECT_EQ(stray.callCount(), 0);
}

TEST(PingWrapper, AHostWithoutTextFailsToStartAndIsNeverAnswered) {
    LogCapture logs;
    PingWrapper wrapper;
    const auto ping = exportNamed(wrapper, "ping");
    // None of the three hosts is a string: an empty argument, an integer, and an array holding a
    // string.
    const Argument hosts[] = {std::monostate{}, Value(127), Value::array({"127.0.0.1"})};
    std::vector<CallbackProbe> answers(std::size(hosts));
    for (std::size_t i = 0; i < std::size(hosts); ++i) ping.invoke(Arguments({hosts[i], answers[i].make()}));

    // A run is freed, and its callback released, once its failed set-up has answered.
    const auto allReleased = [&] {
        return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.released(); });
    };
    // After every callback is released, each host must have logged one start failure, no run may
    // have logged its stop line, and no callback may have been called.
    ASSERT_TRUE(Queue::runMainUntil(allReleased, 5s));
    EXPECT_EQ(logs.count("failed to start"), 3);
    EXPECT_EQ(logs.count("stop it"), 0);
    for (const auto& answer : answers) EXPECT_EQ(answer.callCount(), 0);
}

TEST(PingWrapper, PingOfLoopbackAnswersOnceThenStopsAfterFiveSeconds) {
    // Skipped where neither a datagram nor a raw ICMPv4 socket opens.
    if (const auto why = icmpUnavailable(AF_INET)) GTEST_SKIP() << "no ICMP socket can be opened here: " << *why;
    LogCapture logs;
    PingWrapper wrapper;
    CallbackProbe answer;
    const auto called = std::chrono::steady_clock::now();
    exportNamed(wrapper, "ping").invoke(Arguments({Value("127.0.0.1"), answer.make()}));

    // Exactly one stop line must appear within 10 s, and no sooner than 5 s after the call.
    ASSERT_TRUE(Queue::runMainUntil([&] { return logs.count("stop it") == 1; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - called, 5s);
    ASSERT_TRUE(Queue::runMainUntil([&] { return answer.released(); }, 5s)) << "the run outlived its stop";
    EXPECT_EQ(answer.calls(), std::vector<Value>{Value::array({nullptr, "127.0.0.1"})});
    // With requests 0.9 s apart, a run of at least 5 s has room for five of them (5 / 0.9 is about
    // 5.6). Each reply is counted by its marker in the log text.
    EXPECT_GE(logs.countContaining("REPLY>  "), 5) << "a request every 0.9 s, each answered";
}

}  // namespace
