// Both Base64 readers against the plain readers of ReferenceBase64.h, and the writer against both readers.
#include "Check.h"
#include "ReferenceBase64.h"
#include "platform/foundation/Base64.h"

using namespace quenlet;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The raw fuzz bytes serve as the text, so most inputs are malformed and exercise each
    // reader's rejection paths.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(Base64::decodeStrict(text) == fuzz::referenceStrict(text), "strict reader");
    check(Base64::decodeLenient(text) == fuzz::referenceLenient(text), "lenient reader");

    const std::span<const std::uint8_t> bytes(data, size);
    // The writer's text must decode back to the same bytes.
    const std::string written = Base64::encode(bytes);
    const fuzz::Bytes original(data, data + size);
    check(Base64::decodeStrict(written) == original, "strict reader of the writer's text");
    // The lenient reader refuses text that gives no bytes, so for empty input it must fail, while
    // the strict reader returns an empty vector.
    check(size == 0 ? !Base64::decodeLenient(written) : Base64::decodeLenient(written) == original,
          "lenient reader of the writer's text");
    return 0;
}
