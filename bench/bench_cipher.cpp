// The cipher, the Base64 codec and the digest against direct OpenSSL calls on the same bytes, in one run.
// Each pair is printed at the end as a ratio: the OpenSSL time divided by ours (1.0 = as fast, above = faster).
#include "cipher/DesBase64.h"
#include "cipher/MD5Encryption.h"
#include "platform/foundation/Base64.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quenlet;

namespace {

// Size of the large input, 1,048,576 bytes.
constexpr std::size_t kMiB = 1 << 20;
// Eight characters, the eight-byte DES key, used by both sides of each DES pair.
constexpr const char* kKey = "12345678";

// 1 MiB of UTF-8 text, ASCII and Chinese mixed, the way script texts look.
const std::string& bigText() {
    // Lines are appended until the text reaches 1 MiB, then it is cut to exactly 1 MiB, which can
    // split a multi-byte character.
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < kMiB; ++i) t += "line " + std::to_string(i) + ": 你好，世界 hello world\n";
        t.resize(kMiB);
        // Pops bytes until the last one is ASCII: a cut "你" (E4 BD) loses BD as a continuation
        // byte and E4 as a lead byte. Whole multi-byte characters at the end go too, so the text
        // ends a little under 1 MiB.
        while ((static_cast<unsigned char>(t.back()) & 0xc0) == 0x80 || static_cast<unsigned char>(t.back()) >= 0xc0)
            t.pop_back();  // whole characters only
        return t;
    }();
    return text;
}

const std::string& smallText() {
    // 28 bytes, not a multiple of the 8-byte block, so encryption pads it.
    static const std::string text = "user@example.test:1700000000";
    return text;
}

// Copies each char as a byte, for the OpenSSL calls that take byte buffers.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The baseline: DES-ECB straight from OpenSSL, fetched once from a context with the legacy provider.
class OpenSslDes {
public:
    // A library context of its own with the legacy provider, which holds DES in OpenSSL 3;
    // fetching once keeps the lookup out of each call. Throws if DES-ECB cannot be fetched.
    OpenSslDes() {
        context_ = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(context_, "legacy");
        OSSL_PROVIDER_load(context_, "default");
        cipher_ = EVP_CIPHER_fetch(context_, "DES-ECB", nullptr);
        if (!cipher_) throw std::runtime_error("no DES-ECB");
    }
    // One-shot like ours: a fresh context per call, the key with no IV, and EVP's default padding.
    // `out` must hold the input plus one block; the callers give 16 bytes of room. Answers the
    // bytes written by update and final together.
    std::size_t crypt(bool encrypt, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) const {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        EVP_CipherInit_ex2(c, cipher_, reinterpret_cast<const unsigned char*>(kKey), nullptr, encrypt, nullptr);
        EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(c, out.data() + n, &m);
        EVP_CIPHER_CTX_free(c);
        return static_cast<std::size_t>(n + m);
    }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

const OpenSslDes& openSslDes() {
    static const OpenSslDes des;
    return des;
}

void desEncryptQuenlet(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(DesBase64::encryptUseDES(text, kKey));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The output buffer is allocated once, outside the loop; our side builds its result on each call.
void desEncryptOpenSsl(benchmark::State& state, const std::string& text) {
    const auto in = bytesOf(text);
    std::vector<std::uint8_t> out(in.size() + 16);
    for (auto _ : state) benchmark::DoNotOptimize(openSslDes().crypt(true, in, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void desDecryptQuenlet(benchmark::State& state, const std::string& text) {
    // The input is our own encryption of the text; `*` expects it to have succeeded. Throughput
    // still counts the plain text's bytes, as the other DES cases do.
    const std::string base64 = *DesBase64::encryptUseDES(text, kKey);
    for (auto _ : state) benchmark::DoNotOptimize(DesBase64::decryptUseDES(base64, kKey));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void desDecryptOpenSsl(benchmark::State& state, const std::string& text) {
    // OpenSSL gets raw cipher bytes, our output decoded strictly from Base64, so its timing has no
    // Base64 step.
    const auto cipher = *Base64::decodeStrict(*DesBase64::encryptUseDES(text, kKey));
    std::vector<std::uint8_t> out(cipher.size() + 16);
    for (auto _ : state) benchmark::DoNotOptimize(openSslDes().crypt(false, cipher, out));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encodeQuenlet(benchmark::State& state) {
    const auto in = bytesOf(bigText());
    for (auto _ : state) benchmark::DoNotOptimize(Base64::encode(in));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void encodeOpenSsl(benchmark::State& state) {
    const auto in = bytesOf(bigText());
    for (auto _ : state) {
        // Like ours, one output per call.
        std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
        out.resize(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size())));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The decoder is a template argument, so the strict and lenient cases share this body; throughput
// counts the Base64 text's length.
template <auto Decode>
void decodeQuenlet(benchmark::State& state) {
    const std::string text = Base64::encode(bytesOf(bigText()));
    for (auto _ : state) benchmark::DoNotOptimize(Decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decodeOpenSsl(benchmark::State& state) {
    const std::string text = Base64::encode(bytesOf(bigText()));
    for (auto _ : state) {
        // Three bytes for every four characters, padding included: 16 characters give 12 bytes.
        std::vector<std::uint8_t> out(text.size() / 4 * 3);
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void md5Quenlet(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(MD5Encryption::md5by32(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void md5OpenSsl(benchmark::State& state, const std::string& text) {
    // Fetched from the default library context outside the loop and freed after it, so only the
    // digest is timed.
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[16];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// `name` is the prefix that "/quenlet" and "/openssl" extend into the two registered names.
struct Pair {
    std::string name;
    double target;  // least ratio aimed at; 0: none
};

// Keeps each run's time per iteration, to print the pairs' ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A reporter of one's own is not told of --benchmark_color: colours only on a terminal, never into a log.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Single runs go to times_ and median aggregates to medians_, both in the run's time unit,
    // nanoseconds here since no unit is set; failed runs are skipped.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.aggregate_name == "median")
                medians_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Ratio is OpenSSL's time over ours: ours 800 ns against 720 ns prints 0.90. Pairs with either
    // side missing are left out; the target is only printed, never checked.
    void printRatios(const std::vector<Pair>& pairs) const {
        // Medians of the repetitions where there are some, as the same-run baseline drifts with the machine.
        const auto& times = medians_.empty() ? times_ : medians_;
        std::printf("\n%-28s %14s %14s %8s %8s\n", "pair (ns per call)", "ours", "openssl", "ratio", "target");
        for (const auto& pair : pairs) {
            const auto ours = times.find(pair.name + "/quenlet");
            const auto base = times.find(pair.name + "/openssl");
            if (ours == times.end() || base == times.end()) continue;
            std::printf("%-28s %14.1f %14.1f %8.2f %8s\n", pair.name.c_str(), ours->second, base->second,
                        base->second / ours->second,
                        pair.target > 0 ? std::to_string(pair.target).substr(0, 4).c_str() : "-");
        }
    }

private:
    std::map<std::string, double> times_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Each name must match the prefix of two registrations below.
    const std::vector<Pair> pairs = {
        {"des_encrypt/1MiB", 0.9},
        {"des_decrypt/1MiB", 0.9},
        {"des_encrypt/small", 0},
        {"des_decrypt/small", 0},
        {"base64_encode/1MiB", 1.0},
        {"base64_decode_strict/1MiB", 1.0},
        {"base64_decode_lenient/1MiB", 1.0},
        {"md5/1MiB", 0.95},
        {"md5/small", 0},
    };
    // Built here, before any registration or timing, so building the 1 MiB text is not measured.
    const auto& big = bigText();
    const auto& small = smallText();
    benchmark::RegisterBenchmark("des_encrypt/1MiB/quenlet", desEncryptQuenlet, big);
    benchmark::RegisterBenchmark("des_encrypt/1MiB/openssl", desEncryptOpenSsl, big);
    benchmark::RegisterBenchmark("des_decrypt/1MiB/quenlet", desDecryptQuenlet, big);
    benchmark::RegisterBenchmark("des_decrypt/1MiB/openssl", desDecryptOpenSsl, big);
    benchmark::RegisterBenchmark("des_encrypt/small/quenlet", desEncryptQuenlet, small);
    benchmark::RegisterBenchmark("des_encrypt/small/openssl", desEncryptOpenSsl, small);
    benchmark::RegisterBenchmark("des_decrypt/small/quenlet", desDecryptQuenlet, small);
    benchmark::RegisterBenchmark("des_decrypt/small/openssl", desDecryptOpenSsl, small);
    benchmark::RegisterBenchmark("base64_encode/1MiB/quenlet", encodeQuenlet);
    benchmark::RegisterBenchmark("base64_encode/1MiB/openssl", encodeOpenSsl);
    benchmark::RegisterBenchmark("base64_decode_strict/1MiB/quenlet", decodeQuenlet<&Base64::decodeStrict>);
    benchmark::RegisterBenchmark("base64_decode_strict/1MiB/openssl", decodeOpenSsl);
    benchmark::RegisterBenchmark("base64_decode_lenient/1MiB/quenlet", decodeQuenlet<&Base64::decodeLenient>);
    benchmark::RegisterBenchmark("base64_decode_lenient/1MiB/openssl", decodeOpenSsl);
    benchmark::RegisterBenchmark("md5/1MiB/quenlet", md5Quenlet, big);
    benchmark::RegisterBenchmark("md5/1MiB/openssl", md5OpenSsl, big);
    benchmark::RegisterBenchmark("md5/small/quenlet", md5Quenlet, small);
    benchmark::RegisterBenchmark("md5/small/openssl", md5OpenSsl, small);

    // Repetitions in random order by default, so that a busy machine weighs on both sides of a pair alike;
    // flags given on the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    // Inserted right after argv[0], ahead of the user's flags. The strings own the characters that
    // `args` points to, so they must outlive Initialize.
    std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_display_aggregates_only=true"};
    args.insert(args.begin() + 1, {defaults[0].data(), defaults[1].data(), defaults[2].data()});
    // Initialize takes the count of the enlarged list, not the original argc.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}
