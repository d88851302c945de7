#pragma once

// A map keyed by ids that the AI server chooses, holding at most a fixed number of them. The
// server may name ever new ids for as long as a connection lasts; whatever the conversion keeps
// per id must not grow with them. When the map is full, a new id pushes out the id that was seen
// least recently, so the ids that a server keeps reporting stay while a flood passes through.
//
// Look-ups and insertions cost O(log n) (an ordered map: ids chosen by the peer cannot crowd one
// hash bucket), marking an id as seen costs O(1): the entries are chained in the order in which
// they were last seen, inside the map's own nodes.

#include <cstddef>
#include <map>
#include <utility>

template<typename Key, typename Value>
class RecentIdMap
{
public:
    /** A map that holds at most `capacity` ids (at least one). */
    explicit RecentIdMap(size_t capacity): m_capacity(capacity > 0 ? capacity : 1) {}

    // The chain points into the map's nodes, which a move hands over as they are.
    RecentIdMap(RecentIdMap&& other) noexcept:
        m_entries(std::move(other.m_entries)),
        m_oldest(std::exchange(other.m_oldest, nullptr)),
        m_newest(std::exchange(other.m_newest, nullptr)),
        m_capacity(other.m_capacity)
    {
        other.m_entries.clear();
    }

    RecentIdMap& operator=(RecentIdMap&& other) noexcept
    {
        if (this != &other)
        {
            m_entries = std::move(other.m_entries);
            other.m_entries.clear();
            m_oldest = std::exchange(other.m_oldest, nullptr);
            m_newest = std::exchange(other.m_newest, nullptr);
            m_capacity = other.m_capacity;
        }
        return *this;
    }

    RecentIdMap(const RecentIdMap&) = delete;
    RecentIdMap& operator=(const RecentIdMap&) = delete;

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    size_t capacity() const { return m_capacity; }

    /** Looks without marking the id as seen. */
    size_t count(const Key& key) const { return m_entries.count(key); }
    const Value& at(const Key& key) const { return m_entries.at(key).value; }

    /** The value of `key`, which becomes the most recently seen id; null when it is not held. */
    Value* touch(const Key& key)
    {
        const auto it = m_entries.find(key);
        if (it == m_entries.end())
            return nullptr;
        Node* const node = &*it;
        if (node != m_newest)
        {
            unlink(node);
            linkNewest(node);
        }
        return &node->second.value;
    }

    /**
     * Sets the value of `key`, which becomes the most recently seen id. When the map does not
     * hold it and is full, the least recently seen id is removed first and handed to
     * onForget(key, value).
     */
    template<typename OnForget>
    Value& insert(const Key& key, Value value, OnForget&& onForget)
    {
        if (Value* held = touch(key))
        {
            *held = std::move(value);
            return *held;
        }
        if (m_entries.size() >= m_capacity && m_oldest)
        {
            const auto oldest = m_entries.find(m_oldest->first);
            onForget(oldest->first, std::as_const(oldest->second.value));
            unlink(&*oldest);
            m_entries.erase(oldest);
        }
        Node* const node = &*m_entries.emplace(key, Slot{std::move(value)}).first;
        linkNewest(node);
        return node->second.value;
    }

    /** Removes every entry for which pred(key, value) holds. */
    template<typename Pred>
    void eraseIf(Pred&& pred)
    {
        for (auto it = m_entries.begin(); it != m_entries.end();)
        {
            if (pred(it->first, std::as_const(it->second.value)))
            {
                unlink(&*it);
                it = m_entries.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }

private:
    struct Slot;
    using Node = std::pair<const Key, Slot>;

    struct Slot
    {
        Value value;
        Node* older = nullptr;
        Node* newer = nullptr;
    };

    void unlink(Node* node)
    {
        Slot& slot = node->second;
        (slot.older ? slot.older->second.newer : m_oldest) = slot.newer;
        (slot.newer ? slot.newer->second.older : m_newest) = slot.older;
        slot.older = nullptr;
        slot.newer = nullptr;
    }

    void linkNewest(Node* node)
    {
        node->second.older = m_newest;
        node->second.newer = nullptr;
        (m_newest ? m_newest->second.newer : m_oldest) = node;
        m_newest = node;
    }

    std::map<Key, Slot> m_entries;
    Node* m_oldest = nullptr;
    Node* m_newest = nullptr;
    size_t m_capacity;
};
