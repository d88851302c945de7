#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace nx::sdk {

/** A 16-byte identifier; the bytes are kept in the order they were written. */
class Uuid
{
public:
    static constexpr int kSize = 16;

    Uuid() { m_data.fill(0); }

    explicit Uuid(const std::array<uint8_t, kSize>& data): m_data(data) {}

    static Uuid fromBytes(const void* bytes)
    {
        Uuid uuid;
        std::memcpy(uuid.m_data.data(), bytes, kSize);
        return uuid;
    }

    const uint8_t* data() const { return m_data.data(); }
    uint8_t* data() { return m_data.data(); }

    bool isNull() const
    {
        for (uint8_t b: m_data)
        {
            if (b != 0)
                return false;
        }
        return true;
    }

    bool operator==(const Uuid& other) const { return m_data == other.m_data; }
    bool operator!=(const Uuid& other) const { return m_data != other.m_data; }
    bool operator<(const Uuid& other) const { return m_data < other.m_data; }

private:
    std::array<uint8_t, kSize> m_data;
};

namespace UuidHelper {

/** A random (version 4) id. */
Uuid randomUuid();

/** The 16 bytes in memory order as 32 lower-case hex digits. */
std::string toHex(const Uuid& uuid);

/** The usual 8-4-4-4-12 form, in braces. */
std::string toStdString(const Uuid& uuid);

} // namespace UuidHelper

} // namespace nx::sdk
