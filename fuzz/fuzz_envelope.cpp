// Envelope parser and canonical form: any bytes a server could send.
// Checks that the canonical form of a parsed value reads back to the same canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updates/seal_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const seal_box::SignatureVerifier verifier("8xK1H2CT3XOilkdL0z4MONeHfQsB75/+9weQjctkuL8=");
    seal_box::Json value;
    try {
        value = seal_box::Json::parse(data, data + size);
    } catch (const seal_box::Json::exception&) {
        return 0;
    }
    try {
        verifier.verify(value);
    } catch (const seal_box::SignatureError&) {
    }
    std::string once;
    try {
        once = seal_box::canonical_json(value);
    } catch (const errors::ValueError&) {
        return 0;
    }
    const std::string twice = seal_box::canonical_json(seal_box::Json::parse(once));
    if (once != twice) std::abort();
    return 0;
}
