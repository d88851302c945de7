/*
 * Makes random UUIDs and renders UUIDs as hex text, either bare or in braces with dashes, the
 * second form being cut from the first.
 */
#include <nx/sdk/uuid.h>

#include <mutex>
#include <random>

namespace nx::sdk::UuidHelper {

Uuid randomUuid()
{
    // One engine, seeded once, serves all callers; each draw changes its state, so drawing needs
    // the lock.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};

    std::array<uint8_t, Uuid::kSize> bytes;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < Uuid::kSize; i += 8)
        {
            uint64_t word = engine();
            for (int j = 0; j < 8; ++j)
                bytes[i + j] = (uint8_t) (word >> (8 * j));
        }
    }
    // Only the high half of the byte is replaced: 0xAB becomes 0x4B.
    bytes[6] = (uint8_t) ((bytes[6] & 0x0F) | 0x40); //< Version 4.
    bytes[8] = (uint8_t) ((bytes[8] & 0x3F) | 0x80); //< RFC 4122 variant.
    return Uuid(bytes);
}

std::string toHex(const Uuid& uuid)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string result;
    result.reserve(2 * Uuid::kSize);
    for (int i = 0; i < Uuid::kSize; ++i)
    {
        result += kDigits[uuid.data()[i] >> 4];
        result += kDigits[uuid.data()[i] & 0x0F];
    }
    return result;
}

std::string toStdString(const Uuid& uuid)
{
    // The cuts below split 32 digits into groups of 8, 4, 4, 4 and 12.
    const std::string hex = toHex(uuid);
    return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-"
        + hex.substr(16, 4) + "-" + hex.substr(20) + "}";
}

} // namespace nx::sdk::UuidHelper
