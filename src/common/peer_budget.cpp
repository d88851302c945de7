#include "common/peer_budget.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace nx::vms_server_plugins::analytics::stub {

std::size_t PeerBudget::used() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

std::size_t PeerBudget::refusals() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusals;
}

std::size_t PeerBudget::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

bool PeerBudget::take(std::size_t bytes, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto fits = [&]() { return bytes <= m_capacity - m_used; };
    bool room = bytes <= m_capacity && fits();
    if (!room && bytes <= m_capacity && deadline > Clock::now())
    {
        ++m_waiting;
        room = m_room.wait_until(lock, deadline, fits);
        --m_waiting;
    }
    if (!room)
    {
        ++m_refusals;
        return false;
    }
    m_used += bytes;
    return true;
}

void PeerBudget::give(std::size_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_used -= std::min(bytes, m_used);
    }
    m_room.notify_all();
}

BudgetReservation::BudgetReservation(
    std::shared_ptr<PeerBudget> budget, Clock::time_point deadline):
    m_budget(std::move(budget)), m_deadline(deadline)
{
}

BudgetReservation::BudgetReservation(BudgetReservation&& other) noexcept:
    m_budget(std::move(other.m_budget)),
    m_deadline(other.m_deadline),
    m_counted(std::exchange(other.m_counted, 0)),
    m_taken(std::exchange(other.m_taken, 0))
{
}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& other) noexcept
{
    if (this != &other)
    {
        reset();
        m_budget = std::move(other.m_budget);
        m_deadline = other.m_deadline;
        m_counted = std::exchange(other.m_counted, 0);
        m_taken = std::exchange(other.m_taken, 0);
    }
    return *this;
}

bool BudgetReservation::growSlow(std::size_t bytes)
{
    if (!m_budget)
    {
        // Nothing to take from: the steps only keep the counting off this path.
        m_counted += bytes;
        m_taken = m_counted + 16 * kStep;
        return true;
    }
    const std::size_t needed = bytes - (m_taken - m_counted);
    // Steps that double with what is held keep a large document to a few dozen takes, and a
    // small one to one; the step never asks for more than the budget has in all.
    std::size_t step = std::max({needed, kStep, m_taken});
    step = std::min(step, std::max(needed, m_budget->capacity() / 8));
    if (!m_budget->take(step, m_deadline))
    {
        if (step == needed || !m_budget->take(needed, m_deadline))
            return false;
        step = needed;
    }
    m_taken += step;
    m_counted += bytes;
    return true;
}

bool BudgetReservation::growExactly(std::size_t bytes)
{
    if (!m_budget || bytes <= m_taken - m_counted)
        return grow(bytes);
    const std::size_t needed = bytes - (m_taken - m_counted);
    if (!m_budget->take(needed, m_deadline))
        return false;
    m_taken += needed;
    m_counted += bytes;
    return true;
}

void BudgetReservation::shrinkTo(std::size_t bytes)
{
    if (bytes >= m_counted)
        return;
    if (!m_budget)
    {
        m_counted = bytes;
        return;
    }
    const std::size_t given = m_taken - bytes;
    m_counted = bytes;
    m_taken = bytes;
    if (given == 0)
        return;
    m_budget->give(given);
#if defined(__GLIBC__)
    if (given >= kPeerBudgetTrimBytes)
        malloc_trim(0);
#endif
}

void BudgetReservation::reset()
{
    shrinkTo(0);
    m_counted = 0;
    m_taken = 0;
}

} // namespace nx::vms_server_plugins::analytics::stub
