#pragma once

// What one AI server can make the plug-in hold, counted per server.
//
// Every engine keeps one PeerBudget per server slot. Whatever a server's traffic makes the
// plug-in hold beyond the small fixed cost of a camera is reserved from the budget of that
// server's slot before it is built, and given back when it is freed: its REST answers as they
// arrive, the documents built from them for as long as their reader keeps them, each stream frame's
// document while it is converted, a camera's receive buffer beyond its floor and the video frames
// queued beyond a floor. One server's excess is spent from its own budget only, so it never makes
// another server's cameras or the settings page wait.
//
// Who waits, and how long: a REST read waits for room at most until its own request's deadline
// and then fails as a time-out does; the stream path never waits (a frame that finds no room is
// skipped or dropped, and counted).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Bytes one server slot's budget holds: 128 MiB. The largest document a server may send (a REST
 * answer of kPeerJsonMaxValues values, about 100 MiB once built, and its text) fits once; the
 * largest real one (128 channels configured as fully as the settings allow, about 55 MB once
 * built) fits twice, so the settings page and a camera's run read it at the same time. Four
 * slots hold at most 512 MiB, whatever their servers send.
 */
constexpr std::size_t kPeerBudgetBytes = 128 * 1024 * 1024;

/**
 * A reservation of at least this many bytes gives the freed memory back to the system when it
 * ends (malloc_trim): a large document is built of small blocks that the allocator would
 * otherwise keep in the arena of the thread that read it.
 */
constexpr std::size_t kPeerBudgetTrimBytes = 4 * 1024 * 1024;

/** Thrown by a reservation that finds no room by its deadline. */
class PeerBudgetSpent: public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** The bytes one AI server slot may make the plug-in hold at once. Thread-safe. */
class PeerBudget
{
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerBudget(std::size_t capacity = kPeerBudgetBytes): m_capacity(capacity) {}
    PeerBudget(const PeerBudget&) = delete;
    PeerBudget& operator=(const PeerBudget&) = delete;

    std::size_t capacity() const { return m_capacity; }
    /** Bytes reserved now. */
    std::size_t used() const;
    /** Reservations refused so far (no room by their deadline, or none at once). */
    std::size_t refusals() const;
    /** Readers waiting for room now. */
    std::size_t waiting() const;

    /**
     * Reserves bytes, waiting for room until the deadline (a deadline already past: no wait).
     * False when there is none by then; a request beyond the capacity is refused at once.
     */
    bool take(std::size_t bytes, Clock::time_point deadline);

    /** Gives bytes back and wakes the waiting readers. */
    void give(std::size_t bytes);

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_used = 0;
    std::size_t m_refusals = 0;
    std::size_t m_waiting = 0;
};

/**
 * Bytes of one budget that one holder keeps: a document and what it was read from, a receive
 * buffer, a queued frame. It grows as the holder builds and is given back whole when it ends
 * (destroyed, reset or moved over), so it is kept beside what it counts and for as long. A
 * reservation without a budget counts nothing and always has room.
 *
 * It takes room from the budget in steps (at least kStep), so that counting each value of a
 * document costs an addition, not a lock.
 */
class BudgetReservation
{
public:
    using Clock = PeerBudget::Clock;

    /** Smallest step in which room is taken from the budget: 64 KiB. */
    static constexpr std::size_t kStep = 64 * 1024;

    BudgetReservation() = default;
    /** A reservation that waits for room until the deadline (time_point::min(): never waits). */
    explicit BudgetReservation(
        std::shared_ptr<PeerBudget> budget, Clock::time_point deadline = Clock::time_point::min());
    ~BudgetReservation() { reset(); }
    BudgetReservation(BudgetReservation&& other) noexcept;
    BudgetReservation& operator=(BudgetReservation&& other) noexcept;
    BudgetReservation(const BudgetReservation&) = delete;
    BudgetReservation& operator=(const BudgetReservation&) = delete;

    const std::shared_ptr<PeerBudget>& budget() const { return m_budget; }
    Clock::time_point deadline() const { return m_deadline; }
    void setDeadline(Clock::time_point deadline) { m_deadline = deadline; }

    /** Bytes counted (what the holder holds) and bytes taken from the budget (at least those). */
    std::size_t counted() const { return m_counted; }
    std::size_t taken() const { return m_taken; }

    /** Counts bytes more; false (nothing counted) when the budget has no room by the deadline. */
    bool grow(std::size_t bytes)
    {
        if (bytes <= m_taken - m_counted)
        {
            m_counted += bytes;
            return true;
        }
        return growSlow(bytes);
    }

    /** As grow(), taking no more than `bytes` from the budget (a buffer, a queued frame). */
    bool growExactly(std::size_t bytes);

    /** As grow(), and throws PeerBudgetSpent instead of returning false. */
    void require(std::size_t bytes)
    {
        if (!grow(bytes))
            throw PeerBudgetSpent("the server's budget is spent");
    }

    /**
     * Keeps only `bytes` counted (what the holder still holds after it let the rest go) and gives
     * the rest back, as reset() does.
     */
    void shrinkTo(std::size_t bytes);

    /**
     * Gives everything back; the memory goes back to the system when it was large. Call it after
     * what it counts is freed.
     */
    void reset();

private:
    bool growSlow(std::size_t bytes);

    std::shared_ptr<PeerBudget> m_budget;
    Clock::time_point m_deadline = Clock::time_point::min();
    std::size_t m_counted = 0;
    std::size_t m_taken = 0;
};

} // namespace nx::vms_server_plugins::analytics::stub
