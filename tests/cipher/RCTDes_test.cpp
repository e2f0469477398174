/*
 * Tests drive the RCTDes module through its method exports as the bridge would, passing text, key,
 * a success callback and an error callback. Answer records each callback's count and arguments.
 * The fixture's call finds an export by resolved name, turns null Values into empty arguments, and
 * can pass either callback as null. The tests cover registration and export order,
 * encrypt-then-decrypt round trips, failures that answer through error with no argument, a single
 * null callback, and concurrent modules each on its own serial queue.
 */
#include "cipher/RCTDes.h"

#include "platform/bridge/ModuleRegistry.h"
#include "platform/foundation/Queue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace quenlet;
using namespace std::chrono_literals;

namespace {

// The two functions a script passes to one call, recording what each received. (Its implicit members may
// throw only where the JSON value allocates, which a test is free to let escape.)
struct Answer {  // NOLINT(bugprone-exception-escape)
    // Atomic so counts written by tasks on queue threads are read safely by the test thread.
    std::atomic<int> successCalls{0}, errorCalls{0};
    Value successArgs, errorArgs;

    // The callback captures this, so the Answer must stay at the same address until every call
    // that may invoke it has finished.
    Callback success() {
        return Callback([this](Value args) {
            successArgs = std::move(args);
            ++successCalls;
        });
    }
    Callback error() {
        return Callback([this](Value args) {
            errorArgs = std::move(args);
            ++errorCalls;
        });
    }
    // True when exactly one of the two callbacks ran, once.
    bool answeredOnce() const { return successCalls + errorCalls == 1; }
};

class RCTDesTest : public testing::Test {
protected:
    void SetUp() override {
        // Exports are collected once per test; call searches them by resolved name.
        for (auto& e : module_.methodExports()) exports_.push_back(std::move(e));
    }

    // Which callback the script passed as null.
    enum class Drop { none, success, error };

    // Calls an export by its script name, as the bridge does, with (text, key, success, error).
    void call(const std::string& name, Value text, Value key, Answer& answer, Drop drop = Drop::none) {
        std::vector<Argument> args;
        for (Value* v : {&text, &key}) {
            // A null Value becomes std::monostate, the form of a missing script argument; the "no
            // ciphertext" and "no key" cases rely on this.
            if (v->is_null())
                args.emplace_back(std::monostate{});
            else
                args.emplace_back(*v);
        }
        // A default Callback stands for a script that passed null in that place.
        args.emplace_back(drop == Drop::success ? Callback() : answer.success());
        args.emplace_back(drop == Drop::error ? Callback() : answer.error());
        for (const auto& e : exports_) {
            // The first export whose resolved name matches receives all four arguments.
            if (e.resolvedName() == name) return e.invoke(Arguments(std::move(args)));
        }
        // FAIL returns from this void function, so an unknown name ends the test.
        FAIL() << "no export named " << name;
    }

    std::string encrypted(const std::string& text, const std::string& key) {
        Answer a;
        call("encrypt", text, key, a);
        EXPECT_EQ(a.successCalls, 1);
        // Returns the first success argument, the Base64 ciphertext.
        return a.successArgs.at(0).get<std::string>();
    }

    RCTDes module_;
    std::vector<MethodExport> exports_;
};

}  // namespace

TEST_F(RCTDesTest, IsRegisteredAsDesWithEncryptAndDecryptInThatOrder) {
    ASSERT_TRUE(ModuleRegistry::shared().find("RCTDes"));
    // The registry entry's create() must make an RCTDes, exposed to scripts as "Des" with no
    // method queue of its own.
    const auto made = ModuleRegistry::shared().find("RCTDes")->create();
    ASSERT_NE(std::dynamic_pointer_cast<RCTDes>(made), nullptr);
    EXPECT_EQ(Module::scriptName(*made, "RCTDes"), "Des");
    EXPECT_EQ(made->methodQueue(), nullptr);

    // Exactly two exports, encrypt then decrypt; both leave scriptName empty yet resolve to those
    // names.
    ASSERT_EQ(exports_.size(), 2u);
    EXPECT_EQ(exports_[0].scriptName, "");
    EXPECT_EQ(exports_[0].resolvedName(), "encrypt");
    EXPECT_EQ(exports_[1].scriptName, "");
    EXPECT_EQ(exports_[1].resolvedName(), "decrypt");
}

TEST_F(RCTDesTest, EncryptThenDecryptGivesTheTextBackThroughSuccess) {
    // U+FFFD is what the bridge makes of an unpaired surrogate in a script string.
    const std::string texts[] = {"", "hello", "你好，世界", std::string("nul\0inside", 10), "lone \uFFFD here"};
    for (const auto& text : texts) {
        const std::string cipher = encrypted(text, "secret key");
        Answer a;
        call("decrypt", cipher, "secret key", a);
        EXPECT_EQ(a.successCalls, 1);
        EXPECT_EQ(a.errorCalls, 0);
        // Success must get one argument, the original text.
        EXPECT_EQ(a.successArgs, Value::array({text})) << cipher;
    }
    // Even empty text encrypts to a full 8-byte block, 12 Base64 characters with the given key.
    EXPECT_EQ(encrypted("", "12345678"), "/rlZt9RkL8s=");
}

TEST_F(RCTDesTest, FailuresCallErrorWithNoArgument) {
    // Captures log lines so the test can count the failure message.
    test::LogCapture log;
    const std::string cipher = encrypted("abcdefgh", "12345678");
    struct Case {
        const char* what;
        const char* method;
        Value text;
        Value key;
        bool logsFailure;
    };
    // Only encrypting without a key logs the failure; every decrypt failure answers through error
    // without logging.
    const Case cases[] = {
        {"wrong key", "decrypt", cipher, "87654321", false},
        {"not Base64", "decrypt", "not base64!", "12345678", false},
        {"empty ciphertext", "decrypt", "", "12345678", false},
        {"no ciphertext", "decrypt", nullptr, "12345678", false},
        {"no key to decrypt", "decrypt", cipher, nullptr, false},
        {"no key to encrypt", "encrypt", "abc", nullptr, true},
    };
    for (const auto& c : cases) {
        // Cleared per case so each count covers only that case.
        log.clear();
        Answer a;
        call(c.method, c.text, c.key, a);
        EXPECT_EQ(a.errorCalls, 1) << c.what;
        EXPECT_EQ(a.successCalls, 0) << c.what;
        // Error is called with an empty argument array.
        EXPECT_EQ(a.errorArgs, Value::array()) << c.what;
        EXPECT_EQ(log.count("DES加密失败"), c.logsFailure ? 1 : 0) << c.what;
    }
}

TEST_F(RCTDesTest, ANullCallbackIsSkippedAndTheOtherStillAnswersOnlyForItsOutcome) {
    const std::string cipher = encrypted("abc", "12345678");
    struct Case {
        const char* method;
        Value text;
        Value key;
        bool succeeds;
    };
    const Case cases[] = {
        {"encrypt", "abc", "12345678", true},
        {"encrypt", "abc", nullptr, false},
        {"decrypt", cipher, "12345678", true},
        {"decrypt", "###", "12345678", false},
    };
    for (const auto& c : cases) {
        for (const Drop drop : {Drop::success, Drop::error}) {
            Answer a;
            call(c.method, c.text, c.key, a, drop);
            // With success dropped, a failing call must still call error, and a succeeding one
            // must call nothing; for example, encrypt without a key calls error once.
            EXPECT_EQ(a.successCalls, drop != Drop::success && c.succeeds) << c.method << " " << c.text;
            EXPECT_EQ(a.errorCalls, drop != Drop::error && !c.succeeds) << c.method << " " << c.text;
        }
    }
}

TEST_F(RCTDesTest, CallsOnTheModulesSerialQueueEachAnswerOnce) {
    // As the bridge runs them: every call on the module's own serial queue, several modules at once.
    constexpr int kModules = 4, kCalls = 25;
    std::vector<std::shared_ptr<RCTDes>> modules;
    std::vector<std::shared_ptr<Queue>> queues;
    std::vector<std::unique_ptr<Answer>> answers;
    std::mutex mutex;
    std::vector<std::string> ciphers;
    for (int m = 0; m < kModules; ++m) {
        modules.push_back(std::make_shared<RCTDes>());
        // One module and one serial queue per index m.
        queues.push_back(Queue::serial("des" + std::to_string(m)));
    }
    for (int i = 0; i < kCalls; ++i) {
        for (int m = 0; m < kModules; ++m) {
            // unique_ptr keeps each Answer at a fixed address while the vector grows, since queued
            // tasks hold a reference to it.
            auto& a = *answers.emplace_back(std::make_unique<Answer>());
            // i and m are copied, and the module's shared_ptr is copied too; everything else is
            // captured by reference.
            queues[m]->async([&, m, i, module = modules[m]] {
                const std::string text = "call " + std::to_string(i);
                module->encrypt(text, "k" + std::to_string(m), a.success(), a.error());
                Answer back;
                // Read right after encrypt returns, so this expects encrypt to have answered
                // before returning.
                const auto cipher = a.successArgs.at(0).get<std::string>();
                module->decrypt(cipher, "k" + std::to_string(m), back.success(), back.error());
                if (back.successArgs != Value::array({text})) {
                    // Tasks on different queues run at once, so recording a failed round trip
                    // needs the mutex.
                    std::lock_guard lock(mutex);
                    ciphers.push_back(cipher);
                }
            });
        }
    }
    // An empty sync task waits until every task queued earlier on that queue has run.
    for (auto& q : queues) q->sync([] {});
    for (const auto& a : answers) {
        EXPECT_TRUE(a->answeredOnce());
        EXPECT_EQ(a->successCalls, 1);
    }
    EXPECT_TRUE(ciphers.empty()) << "did not decrypt: " << testing::PrintToString(ciphers);
}
