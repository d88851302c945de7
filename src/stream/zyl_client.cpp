#include "stream/zyl_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "common/debug_print.h"
#include "device_agent/device_agent.h"
#include "engine/engine.h"

using nx::vms_server_plugins::analytics::stub::BudgetReservation;
using nx::vms_server_plugins::analytics::stub::dprintf;
using nx::vms_server_plugins::analytics::stub::PeerBudgetSpent;

namespace {

// One limit for the whole process, shared by the clients. write_frame reads it anew for a video
// frame that finds bytes waiting, so a change also acts on open connections.
std::atomic<size_t> writeQueueLimitBytes{zyl_client::kDefaultWriteQueueLimit};

} // namespace

void zyl_client::setWriteQueueLimit(size_t bytes)
{
    writeQueueLimitBytes = bytes;
}

size_t zyl_client::writeQueueLimit()
{
    return writeQueueLimitBytes.load();
}

//-------------------------------------------------------------------------------------------------
// Outgoing frames

OutgoingFrame::OutgoingFrame(CTransferItem* head,
    const nx::sdk::analytics::ICompressedVideoPacket* packet, const void* data, size_t dataSize):
    m_item(head), m_packet(packet), m_data(data), m_dataSize(dataSize)
{
    if (m_packet)
        m_packet->addRef();
}

OutgoingFrame::OutgoingFrame(OutgoingFrame&& other) noexcept:
    m_charge(std::move(other.m_charge)),
    m_item(std::exchange(other.m_item, nullptr)),
    m_packet(std::exchange(other.m_packet, nullptr)),
    m_data(std::exchange(other.m_data, nullptr)),
    m_dataSize(std::exchange(other.m_dataSize, 0))
{
}

OutgoingFrame& OutgoingFrame::operator=(OutgoingFrame&& other) noexcept
{
    if (this != &other)
    {
        reset();
        m_charge = std::move(other.m_charge);
        m_item = std::exchange(other.m_item, nullptr);
        m_packet = std::exchange(other.m_packet, nullptr);
        m_data = std::exchange(other.m_data, nullptr);
        m_dataSize = std::exchange(other.m_dataSize, 0);
    }
    return *this;
}

std::array<asio::const_buffer, 2> OutgoingFrame::buffers() const
{
    // The item's bytes and the packet's data go out as one write without being copied together.
    // wireSize() counts both: with 1000 in total and m_dataSize 900, 100 bytes come from the item
    // and 900 from the packet. m_item must not be null, and the frame must hold both pieces until
    // the write ends.
    return {asio::buffer(m_item, m_item->wireSize() - m_dataSize),
        asio::buffer(m_data, m_dataSize)};
}

void OutgoingFrame::reset()
{
    freeTransferItem(std::exchange(m_item, nullptr));
    if (const auto* packet = std::exchange(m_packet, nullptr))
        packet->releaseRef();
    m_data = nullptr;
    m_dataSize = 0;
    m_charge.reset(); //< after the packet is let go: its bytes are no longer held
}

//-------------------------------------------------------------------------------------------------
// Construction

zyl_client::zyl_client(asio::io_context& io_context, DeviceAgent* deviceAgent, Engine* engine):
    m_io_context(io_context),
    m_socket(io_context),
    // Left uninitialised: only the bytes of the bodies received are ever read.
    m_rx_buffer(new unsigned char[kInitialRxBufferSize]),
    m_engine(engine),
    m_device_agent(deviceAgent),
    m_alive(std::make_shared<zyl_client*>(this))
{
    m_rx_buffer_size = kInitialRxBufferSize;
    // The slot the communication thread checked out for this attempt; its server pays.
    if (m_engine && m_device_agent)
        m_budget = m_engine->peerBudget(m_device_agent->m_server_index);
    m_header.magic = kFrameMagic;
    m_header.type = -1;
    m_header.length = 0;
}

zyl_client::zyl_client(asio::io_context& io_context, const Endpoints& endpoints,
    DeviceAgent* deviceAgent, Engine* engine, std::string serverAddress, std::string serverPort)
    :
    zyl_client(io_context, deviceAgent, engine)
{
    m_server_address = std::move(serverAddress);
    m_server_port = std::move(serverPort);
    do_connect(endpoints);
}

zyl_client::~zyl_client()
{
    m_alive.reset(); //< closures still queued now free their items without touching us
    dprintf("zyl_client::~zyl_client deleting q:%zd\n", (ssize_t) m_write_queue.size());
    for (OutgoingFrame& frame: m_write_queue)
        frame.reset();
    m_write_queue.clear();
    // write_frame reports the end of a dropping episode only when it accepts another video frame.
    // None can follow here, so the count is logged now.
    if (m_dropping.exchange(false))
    {
        dprintf("zyl_client: connection ended while dropping video frames, %zu dropped\n",
            m_episode_dropped.load());
    }
    asio::error_code ignored;
    if (m_socket.is_open())
        m_socket.close(ignored);
}

//-------------------------------------------------------------------------------------------------
// Connect

void zyl_client::do_connect(const Endpoints& endpoints)
{
    // The endpoints are tried in turn, and the handler gets an error only when none could be
    // connected. In that case no read is started and m_connected is not set.
    asio::async_connect(m_socket, endpoints,
        [this](const asio::error_code& ec, const asio::ip::tcp::endpoint& endpoint)
        {
            try
            {
                if (ec)
                {
                    std::fputs("connection error\n", stdout);
                    std::fflush(stdout);
                    m_open_status = 1;
                    return;
                }
                on_connected(endpoint);
            }
            catch (const std::exception& e)
            {
                // An exception leaving the handler would come out of the io_context's run call, so
                // it ends here and costs only this connection.
                dprintf("zyl_client::do_connect exception:%s\n", e.what());
                close_socket();
            }
        });
}

void zyl_client::on_connected(const asio::ip::tcp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    if (m_device_agent)
        m_device_agent->m_peer_address = address;
    dprintf("zyl_client::do_connect addr:%s\n", address.c_str());

    if (m_engine && m_device_agent)
    {
        m_engine->ClearServerFailed(
            m_device_agent->m_server_index, m_server_address, m_server_port);
    }

    m_read_state = 0;
    m_read_pos = 0;
    ItemPtr open;
    if (m_device_agent)
        open.reset(makeOpenCommand(m_device_agent->m_device_id, m_device_agent->m_device_name));
    m_connected = true;
    if (open)
        post_item(OutgoingFrame(open.release()));
    do_read();
}

//-------------------------------------------------------------------------------------------------
// Read

size_t zyl_client::read_need() const
{
    // States: 0 reads a header, 1 its body, 2 skips a rejected body. The result is the full size
    // of the step, so callers subtract m_read_pos for what is still to come.
    switch (m_read_state)
    {
        case 0:
            return sizeof(FrameHeader);
        case 1:
            return (size_t) m_header.length;
        default:
            // An invalid body is skipped in pieces that fit the buffer as it is; it never
            // makes the buffer grow.
            return std::min(m_skip_remaining, m_rx_buffer_size);
    }
}

unsigned char* zyl_client::read_target()
{
    // Header bytes land directly in m_header and its fields are used as they are, so FrameHeader
    // must match the layout and byte order on the wire.
    if (m_read_state == 0)
        return reinterpret_cast<unsigned char*>(&m_header) + m_read_pos;
    return m_rx_buffer.get() + m_read_pos;
}

void zyl_client::on_read_step_done()
{
    const size_t done = read_need();
    m_read_pos = 0;
    switch (m_read_state)
    {
        case 0:
            if (isValidFrameHeader(m_header) && reserve_body())
            {
                m_read_state = 1;
            }
            else
            {
                // The stream is not searched for the magic: the body the header announces is
                // dropped and the next 24 bytes are the next header. A negative length announces
                // nothing to drop.
                m_read_state = 2;
                m_skip_remaining = m_header.length > 0 ? (size_t) m_header.length : 0;
            }
            break;
        case 1:
            m_rx_buffer[(size_t) m_header.length] = '\0';
            m_read_state = 0;
            process_frame();
            shrink_rx_buffer();
            break;
        default:
            m_skip_remaining -= done;
            if (m_skip_remaining == 0)
                m_read_state = 0;
            break;
    }
}

bool zyl_client::reserve_body()
{
    const size_t needed = (size_t) m_header.length + 1; //< the NUL behind the body
    if (needed <= m_rx_buffer_size)
        return true;
    // Doubling keeps a server whose bodies creep upwards from costing an allocation per frame.
    const size_t size = std::min(kMaxRxBufferSize, std::max(needed, 2 * m_rx_buffer_size));
    // The room beyond the floor is the server's to pay; the stream never waits for it.
    BudgetReservation room(m_budget);
    if (!room.growExactly(size - kInitialRxBufferSize))
    {
        count_budget_skip();
        return false;
    }
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
    if (!grown)
    {
        // The body is dropped as if its header were invalid; the stream stays in step.
        dprintf("zyl_client: no memory for a body of %d bytes, frame dropped\n",
            (int) m_header.length);
        return false;
    }
    m_rx_buffer = std::move(grown); //< nothing of the old buffer is needed: a new body comes
    m_rx_buffer_size = size;
    m_rx_reservation = std::move(room); //< the old buffer's room is given back
    return true;
}

void zyl_client::shrink_rx_buffer()
{
    if (m_rx_buffer_size <= kRxBufferKeepSize)
        return;
    std::unique_ptr<unsigned char[]> floor(new (std::nothrow) unsigned char[kInitialRxBufferSize]);
    if (!floor)
        return; //< the grown buffer stays, and stays counted
    m_rx_buffer = std::move(floor);
    m_rx_buffer_size = kInitialRxBufferSize;
    m_rx_reservation.reset();
}

void zyl_client::count_budget_skip()
{
    ++m_budget_skipped_frames;
    if (m_budget_skip_episode++ == 0)
    {
        dprintf("zyl_client: the AI server's budget is spent, its frames are skipped "
            "(%zu bytes held of %zu)\n", m_budget ? m_budget->used() : (size_t) 0,
            m_budget ? m_budget->capacity() : (size_t) 0);
    }
}

void zyl_client::complete_empty_steps()
{
    // At most two rounds: an empty body, then the header state, which always needs bytes.
    while (read_need() == 0)
        on_read_step_done();
}

void zyl_client::do_read()
{
    // Steps that need no bytes are finished first, so an empty body is handled at once instead of
    // being waited for on the socket.
    complete_empty_steps();
    asio::async_read(m_socket, asio::buffer(read_target(), read_need() - m_read_pos),
        [this](const asio::error_code& ec, size_t length)
        {
            if (ec)
            {
                // Returning without another do_read() ends the read chain.
                on_read_error();
                return;
            }
            try
            {
                m_read_pos += length;
                if (m_read_pos >= read_need())
                    on_read_step_done();
            }
            catch (const std::exception& e)
            {
                // The frame is lost; the stream goes on with the next header.
                dprintf("zyl_client::do_read exception:%s\n", e.what());
                m_read_state = 0;
                m_read_pos = 0;
            }
            // Not a recursion: async_read returns at once and its handler is called later by the
            // io_context, so the stack does not grow.
            do_read();
        });
}

void zyl_client::on_read_error()
{
    m_connected = false;
    dprintf("read error or session end?\n");
    close_socket();
}

void zyl_client::feed(const unsigned char* data, size_t size)
{
    while (true)
    {
        // Runs before the size test, so that an empty body announced by the last header in the
        // data is still processed before returning.
        complete_empty_steps();
        if (size == 0)
            return;
        const size_t n = std::min(size, read_need() - m_read_pos);
        std::memcpy(read_target(), data, n);
        data += n;
        size -= n;
        m_read_pos += n;
        if (m_read_pos >= read_need())
            on_read_step_done();
    }
}

//-------------------------------------------------------------------------------------------------
// Frame handling

void zyl_client::process_frame()
{
    try
    {
        switch (m_header.type)
        {
            case kMetadataFrame:
                if (!m_device_agent)
                    return; //< nobody to hand the metadata to
                try
                {
                    processjson(reinterpret_cast<const char*>(m_rx_buffer.get()), 0);
                }
                catch (const nlohmann::json::exception& e)
                {
                    dprintf("json exeption at processjson:%s\n", e.what());
                }
                break;
            case kResultFrame:
                process_result_frame();
                break;
            default:
                return;
        }
        if (m_budget_skip_episode > 0)
        {
            dprintf("zyl_client: the AI server's budget has room again, %zu frames were skipped\n",
                m_budget_skip_episode);
            m_budget_skip_episode = 0;
        }
    }
    catch (const PeerBudgetSpent&)
    {
        count_budget_skip();
    }
    catch (const std::exception& e)
    {
        // Only this frame is lost; the connection goes on.
        dprintf("zyl_client::process_frame exception:%s, frame type %d dropped\n",
            e.what(), (int) m_header.type);
    }
}

void zyl_client::process_result_frame()
{
    dprintf("zyl_client::process_frame RESULT\n");

    // Counted until the reply is read (declared first: freed after it); no room skips it.
    BudgetReservation counted(m_budget);
    nlohmann::json reply;
    try
    {
        reply = parseBodyJson(m_rx_buffer.get(), (size_t) m_header.length, &counted);
    }
    catch (const nlohmann::json::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        return;
    }

    const OpenReply answer = readOpenReply(reply);
    switch (answer.kind)
    {
        case OpenReply::Kind::notAnswer:
            return;

        case OpenReply::Kind::opened:
        {
            DeviceAgent* const agent = m_device_agent;
            if (!agent)
                return;
            agent->UpdateID();
            {
                const std::lock_guard<std::mutex> lock(agent->m_channel_mutex);
                if (!agent->m_channel_open)
                    ++agent->m_channel_connection; //< a new connection: earlier runs stop writing
                agent->m_channel = answer.channel;
                agent->m_rest_port = answer.webPort;
                agent->m_peer_budget = m_budget;
                agent->m_channel_open = true;
            }
            const int index = agent->m_server_index;
            if (agent->m_engine && index >= 0 && index <= 3)
            {
                const std::lock_guard<std::mutex> lock(agent->m_engine->m_engine_mutex);
                agent->m_engine->m_web_port[index] = answer.webPort > 0 ? answer.webPort : 8080;
            }
            agent->m_channel_cv.notify_one();
            agent->StartSettings();
            return;
        }

        case OpenReply::Kind::refused:
            dprintf("zylopen fail:%s\n", answer.errMsg.c_str());
            close_socket();
            m_open_status = answer.openStatus;
            return;

        case OpenReply::Kind::unreadable:
            if (answer.resultFalse)
                dprintf("zylopen fail:%s\n", answer.errMsg.c_str());
            dprintf("zylopen result parse fail:%s\n", answer.error.c_str());
            close_socket();
            m_open_status = 6;
            return;
    }
}

//-------------------------------------------------------------------------------------------------
// Write

void zyl_client::write(CTransferItem* item)
{
    write_frame(OutgoingFrame(item));
}

void zyl_client::writeVideoFrame(
    CTransferItem* head, const nx::sdk::analytics::ICompressedVideoPacket* packet)
{
    if (!head || !packet)
    {
        // The head belongs to this method from the call on, so it is freed here when no frame is
        // made to own it.
        freeTransferItem(head);
        return;
    }
    // The head's wire size already includes the picture. Subtracting the fixed head size leaves
    // the packet's share, and buffers() then takes exactly kVideoFrameHeadSize bytes from the
    // item.
    const size_t dataSize = head->wireSize() - kVideoFrameHeadSize;
    write_frame(OutgoingFrame(head, packet, packet->data(), dataSize));
}

void zyl_client::write_frame(OutgoingFrame frame)
{
    if (!frame || !m_connected)
        return;

    const size_t size = frame.wireSize();
    if (frame->header.type == kVideoFrame)
    {
        const size_t pending = m_pending_bytes.load();
        // Beyond what a server that takes its frames ever leaves queued, each frame is counted
        // against that server's budget until it is sent; no room drops it, as the bound does.
        BudgetReservation charge;
        bool counted = true;
        if (pending + size > kUncountedWriteQueueBytes)
        {
            charge = BudgetReservation(m_budget);
            counted = charge.growExactly(size);
        }
        if (!counted || (pending > 0 && pending + size > writeQueueLimit()))
        {
            ++m_dropped_video_frames;
            ++m_episode_dropped;
            if (!m_dropping.exchange(true))
            {
                dprintf("zyl_client: AI server is not taking frames (%zu bytes waiting), "
                    "dropping video frames\n", pending);
            }
            return;
        }
        if (m_dropping.exchange(false))
        {
            dprintf("zyl_client: AI server takes frames again, %zu video frames were dropped\n",
                m_episode_dropped.exchange(0));
        }
        if (charge.counted() > 0)
            frame.setCharge(std::move(charge));
    }
    post_item(std::move(frame));
}

void zyl_client::post_item(OutgoingFrame frame)
{
    // Counted before posting, so frames still inside closures weigh against the limit as well as
    // those in m_write_queue.
    m_pending_bytes += frame.wireSize();
    // The closure owns the frame until it runs: destroyed unrun (its client gone, or the event
    // loop torn down), it frees the item and lets the packet go.
    asio::post(m_io_context,
        [alive = std::weak_ptr<zyl_client*>(m_alive), frame = std::move(frame)]() mutable
        {
            // The lock fails once the destructor has reset m_alive. It guards the pointer to the
            // client and does not keep the client itself alive.
            if (const auto self = alive.lock())
                (*self)->enqueue(std::move(frame));
        });
}

void zyl_client::enqueue(OutgoingFrame frame)
{
    // Taken before the push: a queue that already holds a frame has a write under way, and two
    // writes at once could mix their bytes on the socket.
    const bool idle = m_write_queue.empty();
    m_write_queue.push_back(std::move(frame));
    // After a write error the front item stays unsent; what comes behind it waits for the end.
    if (idle && m_connected)
        do_write();
}

void zyl_client::do_write()
{
    if (m_write_queue.empty())
        return;
    // The buffers point into the front frame's item and packet, so that frame stays in the queue
    // until the handler has run.
    asio::async_write(m_socket, m_write_queue.front().buffers(),
        [this](const asio::error_code& ec, size_t /*length*/)
        {
            if (ec)
            {
                on_write_error();
                return;
            }
            // Read before pop_front() destroys the frame; it must equal what post_item() added.
            const size_t sent = m_write_queue.front().wireSize();
            m_write_queue.pop_front(); //< frees the item and lets the packet go
            release_pending(sent);
            if (!m_write_queue.empty())
                do_write();
        });
}

void zyl_client::release_pending(size_t bytes)
{
    size_t pending = m_pending_bytes.load();
    // A failed exchange reloads pending and the result is computed again, so bytes added meanwhile
    // are not lost. The floor of 0 keeps the unsigned count from wrapping: 300 pending less 500
    // gives 0.
    while (!m_pending_bytes.compare_exchange_weak(pending, pending >= bytes ? pending - bytes : 0))
    {
    }
}

void zyl_client::on_write_error()
{
    // The failed frame stays at the front, so enqueue() sees a non-empty queue and starts no
    // further write.
    m_connected = false;
    dprintf("write error or session end?\n");
    close_socket();
}

//-------------------------------------------------------------------------------------------------
// Close

void zyl_client::close()
{
    // Posted because an asio socket must not be used by two threads at once; the close then runs
    // on the io_context like the reads and writes.
    asio::post(m_io_context,
        [alive = std::weak_ptr<zyl_client*>(m_alive)]()
        {
            if (const auto self = alive.lock())
                (*self)->close_socket();
        });
}

// Leaves m_connected alone. Closing makes a pending read or write finish with an error, and its
// handler clears the flag.
void zyl_client::close_socket()
{
    asio::error_code ignored; //< closing a closed socket is no error
    m_socket.close(ignored);
}
