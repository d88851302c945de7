#pragma once

// The plug-in's end of one stream connection to one AI server: connects, sends the open command
// and the camera's video frames, reads the server's replies and metadata frames. One client per
// connection attempt; every handler runs on the device agent's event loop, which only the agent's
// communication thread runs.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <nx/sdk/analytics/interfaces.h>

#include "common/peer_budget.h"
#include "stream/frame_format.h"
#include "stream/metadata_converter.h"

namespace nx::vms_server_plugins::analytics::stub {
class DeviceAgent;
class Engine;
} // namespace nx::vms_server_plugins::analytics::stub

/**
 * One frame waiting to be sent: its item and, for a video frame, the VMS's packet whose data
 * follows the item's bytes on the wire. The packet is held by one reference of our own, not
 * copied, and let go with the item: once sent, when the frame is dropped, or at the end.
 */
class OutgoingFrame
{
public:
    OutgoingFrame() = default;
    /** A frame whole in its item. */
    explicit OutgoingFrame(CTransferItem* item): m_item(item) {}
    /**
     * A video frame: the head (makeVideoFrameHead) and the packet with its data, of which it
     * takes a reference. dataSize is what the head announces.
     */
    OutgoingFrame(CTransferItem* head, const nx::sdk::analytics::ICompressedVideoPacket* packet,
        const void* data, size_t dataSize);
    ~OutgoingFrame() { reset(); }

    OutgoingFrame(OutgoingFrame&& other) noexcept;
    OutgoingFrame& operator=(OutgoingFrame&& other) noexcept;
    OutgoingFrame(const OutgoingFrame&) = delete;
    OutgoingFrame& operator=(const OutgoingFrame&) = delete;

    explicit operator bool() const { return m_item != nullptr; }
    CTransferItem* item() const { return m_item; }
    CTransferItem* operator->() const { return m_item; }

    /** Bytes on the wire, the packet's data included. */
    size_t wireSize() const { return m_item->wireSize(); }
    /** The item's bytes and then the packet's data: one gather write sends the frame. */
    std::array<asio::const_buffer, 2> buffers() const;

    /** The frame's bytes are counted in this reservation until the frame is let go. */
    void setCharge(nx::vms_server_plugins::analytics::stub::BudgetReservation charge)
    {
        m_charge = std::move(charge);
    }

    /** Frees the item and lets the packet go. */
    void reset();

private:
    nx::vms_server_plugins::analytics::stub::BudgetReservation m_charge;
    CTransferItem* m_item = nullptr;
    const nx::sdk::analytics::ICompressedVideoPacket* m_packet = nullptr;
    const void* m_data = nullptr;
    size_t m_dataSize = 0;
};

class zyl_client
{
public:
    using DeviceAgent = nx::vms_server_plugins::analytics::stub::DeviceAgent;
    using Engine = nx::vms_server_plugins::analytics::stub::Engine;
    using Endpoints = asio::ip::basic_resolver_results<asio::ip::tcp>;

    /** Default bound of the bytes waiting to be sent on one connection: 32 MiB. */
    static constexpr size_t kDefaultWriteQueueLimit = 32 * 1024 * 1024;

    /**
     * Room of a new connection's receive buffer, the NUL behind a body included: 16 KiB. An AI
     * server's replies and metadata documents take a few KB, so a camera's connection holds
     * this much and no more unless its server sends larger bodies; one buffer of the 4 MiB that
     * the frame format allows, per camera, would make a VMS server with many cameras pay
     * megabytes each for room it never uses.
     */
    static constexpr size_t kInitialRxBufferSize = 16 * 1024;

    /** The most the receive buffer grows to: the largest valid body and the NUL behind it. */
    static constexpr size_t kMaxRxBufferSize = (size_t) kMaxFrameLength + 1;

    /**
     * A receive buffer grown past this (1 MiB) goes back to kInitialRxBufferSize once its frame is
     * handled, so that a server's occasional large frames do not keep their room, and its budget,
     * for the connection's life. Busy metadata frames (a few hundred KB) keep theirs.
     */
    static constexpr size_t kRxBufferKeepSize = 1024 * 1024;

    /**
     * Bytes queued for sending on one connection that are not counted against the server's
     * budget: 1 MiB, a second of a camera's video and more. A server that takes its frames never
     * has more queued; beyond it, each queued video frame is counted until it is sent or let go.
     */
    static constexpr size_t kUncountedWriteQueueBytes = 1024 * 1024;

    /**
     * Starts connecting over the endpoints at once. serverAddress and serverPort are the texts
     * of the agent's engine slot that the endpoints were resolved from.
     */
    zyl_client(asio::io_context& io_context, const Endpoints& endpoints,
        DeviceAgent* deviceAgent, Engine* engine, std::string serverAddress, std::string serverPort);

    /**
     * A client that never connects; its frame reader is driven with feed(). Without an agent it
     * reads and classifies frames but passes nothing on (the frame reader's fuzz target uses it).
     */
    zyl_client(asio::io_context& io_context, DeviceAgent* deviceAgent, Engine* engine);

    ~zyl_client();

    zyl_client(const zyl_client&) = delete;
    zyl_client& operator=(const zyl_client&) = delete;

    /**
     * Takes ownership of the item and queues it for sending; callable from any thread. Frees it
     * at once when the connection is not usable. Video frames beyond the write queue's bound are
     * dropped (an AI server that stops reading must not make us buffer a camera's stream without
     * end); the open command is never dropped.
     */
    void write(CTransferItem* item);

    /**
     * A video frame without copying its data: takes ownership of the head (makeVideoFrameHead)
     * and holds a reference to the packet until the frame is sent or dropped; the data goes out
     * straight from the packet behind the head. Otherwise as write().
     */
    void writeVideoFrame(
        CTransferItem* head, const nx::sdk::analytics::ICompressedVideoPacket* packet);

    /** Queues the closing of the socket; callable from any thread. */
    void close();

    /** Converts one metadata document (NUL-terminated) into VMS metadata. */
    void processjson(const char* text, int64_t timestampUs);

    /** Hands bytes to the frame reader as if the socket had delivered them. */
    void feed(const unsigned char* data, size_t size);

    /** Bytes accepted by write (and the open command) that are not yet sent or freed. */
    size_t pendingBytes() const { return m_pending_bytes.load(); }

    /** Video frames dropped at the write queue's bound on this connection. */
    size_t droppedVideoFrames() const { return m_dropped_video_frames.load(); }

    /**
     * Frames received whole on this connection and skipped because their server's budget had no
     * room for their receive buffer or their document.
     */
    size_t budgetSkippedFrames() const { return m_budget_skipped_frames.load(); }

    /** Bytes the receive buffer holds now (bodies and the NUL behind them); event loop only. */
    size_t rxBufferSize() const { return m_rx_buffer_size; }

    /** The bound of the bytes waiting to be sent, per connection; tests lower it. */
    static void setWriteQueueLimit(size_t bytes);
    static size_t writeQueueLimit();

    asio::io_context& m_io_context;
    asio::ip::tcp::socket m_socket;
    /** 0: reading a header; 1: the body of a valid frame; 2: dropping the body of an invalid one. */
    int m_read_state = 0;
    FrameHeader m_header;
    /**
     * Body of the frame being received and the NUL written behind it. It starts at
     * kInitialRxBufferSize and grows for a valid body that does not fit, to the body and its NUL
     * or twice its size before, whichever is more, never beyond kMaxRxBufferSize. Only the bytes
     * of the bodies received are ever written.
     */
    std::unique_ptr<unsigned char[]> m_rx_buffer;
    /** Frames waiting to be sent, oldest first; the front one is being sent. */
    std::deque<OutgoingFrame> m_write_queue;
    Engine* m_engine = nullptr;

    // Conversion state of the metadata (processjson); fresh with every connection. What it keeps
    // per id of the server is held to the bounds of stream/metadata_converter.h.
    FirstSeenMap m_first_seen{kMaxTrackedObjects};
    CounterTrackMap m_counters{kMaxCounters};
    CounterKindSequenceMap m_counter_sequences;
    std::vector<uint32_t> m_counter_generation_floor;
    int m_status_seq = 0;
    bool m_status_active = false;

    DeviceAgent* m_device_agent = nullptr;

    /** Event id -> (type id, rule name) of the events reported in the previous frame. */
    std::map<int, std::pair<std::string, std::string>> m_active_events;

    /** The connection is usable for sending; cleared by any read or write error. */
    std::atomic<bool> m_connected{true};
    /** Outcome of the attempt (0 to 6), read by the communication thread after the loop ends. */
    int m_open_status = 0;

private:
    using ItemPtr = std::unique_ptr<CTransferItem, TransferItemDeleter>;

    void do_connect(const Endpoints& endpoints);
    void do_read();
    void do_write();
    void process_frame();

    void on_connected(const asio::ip::tcp::endpoint& endpoint);
    void on_read_error();
    void on_write_error();
    void process_result_frame();

    /** Bytes the reader still needs for its current step. */
    size_t read_need() const;
    unsigned char* read_target();
    /** Advances the reader after its current step got all its bytes. */
    void on_read_step_done();
    /** Makes room for a valid body of the header's length; false when memory is short. */
    bool reserve_body();
    /** Completes steps that need no bytes (an empty body). */
    void complete_empty_steps();

    /** Counts a frame skipped for want of room in the budget; one line per episode. */
    void count_budget_skip();
    /** After a frame is handled: a buffer grown past kRxBufferKeepSize goes back to its floor. */
    void shrink_rx_buffer();

    /** The bound and the hand-off of write() and writeVideoFrame(). */
    void write_frame(OutgoingFrame frame);
    /** Queues a frame on the event loop, past the bound (the open command). */
    void post_item(OutgoingFrame frame);
    /** On the event loop: appends and starts sending when idle. */
    void enqueue(OutgoingFrame frame);
    void close_socket();
    void release_pending(size_t bytes);

    /** The slot's address and port as the attempt read them; a success clears only their failure. */
    std::string m_server_address;
    std::string m_server_port;
    /** Closures queued from other threads hold this weakly and do nothing once it is gone. */
    std::shared_ptr<zyl_client*> m_alive;
    /** Bytes of m_rx_buffer. */
    size_t m_rx_buffer_size = 0;
    /** The budget of the slot's server (none without an engine: nothing is counted). */
    std::shared_ptr<nx::vms_server_plugins::analytics::stub::PeerBudget> m_budget;
    /** What m_rx_buffer holds beyond kInitialRxBufferSize. */
    nx::vms_server_plugins::analytics::stub::BudgetReservation m_rx_reservation;
    std::atomic<size_t> m_budget_skipped_frames{0};
    /** Frames skipped since the last one that found room; event loop only. */
    size_t m_budget_skip_episode = 0;
    /** Bytes of the frame-reader step already received. */
    size_t m_read_pos = 0;
    /** Bytes of an invalid frame's body still to be dropped. */
    size_t m_skip_remaining = 0;
    /** Bytes accepted by write and not yet sent or freed. */
    std::atomic<size_t> m_pending_bytes{0};
    std::atomic<bool> m_dropping{false};
    std::atomic<size_t> m_dropped_video_frames{0};
    std::atomic<size_t> m_episode_dropped{0};
};
