#include "common/tls/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "common/thread_stock/thread_stock.hpp"
#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

namespace stream_detail {

namespace {

Core& core_of(BIO* bio) { return *static_cast<Core*>(BIO_get_data(bio)); }

// What one call into the library writes, gathered for one send; the thread keeps the
// buffer, so that no connection holds one while it idles. send_now empties it after
// every call.
std::string& sealed_here() {
    thread_local std::string sealed;
    return sealed;
}

// Buffers for records the socket did not take at once, kept by the thread between the
// connections that need one: as many as the two legs of a relay can hold at once (one
// being sent and one queued behind it, each), none larger than one write's records round
// up to. A new one gets a power of two from 16 KiB, so that the spares come in a few sizes
// and a later queue finds one that fits: a relay of large messages into a slow socket
// then queues without allocating, and a connection of small ones holds no large buffer.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kSmallestQueue = 16 * 1024;
constexpr std::size_t kLargestSpare = 2 * kWriteBudget;

struct SpareQueueBuffersTag {};
using SpareQueueBuffers = thread_stock::ThreadStock<SpareQueueBuffersTag, std::string, kSpareBuffers>;

// The smallest spare that holds `needed` bytes, or a new buffer.
std::string take_spare(std::size_t needed);

// Room in the stream's queue for `more` bytes: an empty queue takes a spare that holds
// them (an empty string's own room is a few bytes: it never holds records); one that holds
// records already grows as it must.
void make_room(Core& core, std::size_t more) {
    if (core.output.empty() && core.output.capacity() < more) core.output = take_spare(more);
}

std::string take_spare(std::size_t needed) {
    std::optional<std::string> spare = SpareQueueBuffers::take_least(
        [needed](const std::string& buffer) { return buffer.capacity() >= needed; },
        [](const std::string& buffer) { return buffer.capacity(); });
    if (spare) return std::move(*spare);
    std::string fresh;
    fresh.reserve(std::max(kSmallestQueue, std::bit_ceil(needed)));
    return fresh;
}

// The library's reads take what a handshake's receive brought first, then what a read's
// receive brought into the reader's buffer (all of it: what they have no room for moves into
// the handshake's buffer, since the library writes the plaintext into the reader's). Past
// that they receive from the socket without waiting, or, while a handshake receives for
// them or once a receive through the reactor has found the socket dry, ask to be retried.
// With nothing there they ask to be retried, and the stream waits for the socket. With
// read-ahead on, one receive takes as much as the library's record buffer holds.
int input_read(BIO* bio, char* into, std::size_t size, std::size_t* read) {
    Core& core = core_of(bio);
    BIO_clear_retry_flags(bio);
    *read = 0;
    if (core.inbox_taken < core.inbox_size) {
        const std::size_t taken = std::min(size, core.inbox_size - core.inbox_taken);
        std::memcpy(into, core.inbox.get() + core.inbox_taken, taken);
        core.inbox_taken += taken;
        if (!core.receiving_for_library) release_inbox(core);
        *read = taken;
        return 1;
    }
    if (core.lent_size > 0) {
        const std::size_t taken = std::min(size, core.lent_size);
        std::memcpy(into, core.lent, taken);
        core.lent += taken;
        core.lent_size -= taken;
        keep_lent(core);
        *read = taken;
        return 1;
    }
    if (core.input_ended || core.input_errno != 0) return 0;
    if (core.receiving_for_library || core.drained) {
        BIO_set_retry_read(bio);
        return 0;
    }
    ssize_t got = 0;
    do {
        got = ::recv(core.socket.native_handle(), into, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        *read = static_cast<std::size_t>(got);
        return 1;
    }
    if (got == 0) {
        core.input_ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        core.drained = true;
        BIO_set_retry_read(bio);
    } else {
        core.input_errno = errno;
    }
    return 0;
}

// The library's writes are gathered, and sent once its call has returned: into the
// thread's buffer, or behind the stream's own queued records when it has some.
// No exception may cross the library's frames: a failed allocation is a failed write.
int output_write(BIO* bio, const char* bytes, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    Core& core = core_of(bio);
    try {
        const bool behind = core.flushing || !core.output.empty();
        if (behind) make_room(core, size);
        (behind ? core.output : sealed_here()).append(bytes, size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = size;
    return 1;
}

const BIO_METHOD* socket_method() {
    static const BIO_METHOD* const method = new_source_sink_bio_method("TLS stream socket", input_read, output_write);
    return method;
}

// A failed call's result from what the receives met, where they met anything: the
// transport's failure as itself, its end as eof or a truncation.
std::optional<boost::system::error_code> input_outcome(const Core& core) {
    if (core.input_errno != 0) return boost::system::error_code(core.input_errno, boost::system::system_category());
    if (core.input_ended) return ended(core);
    return std::nullopt;
}

Step sorted_failure(Core& core, int result) {
    const int kind = SSL_get_error(core.ssl, result);
    const auto packed = ERR_get_error();
    const auto library_error = [&] {
        return boost::system::error_code(static_cast<int>(packed), boost::asio::error::get_ssl_category());
    };
    switch (kind) {
        case SSL_ERROR_WANT_READ: return Step{Next::WantInput, {}, 0};
        case SSL_ERROR_WANT_WRITE: return Step{Next::Unsupported, {}, 0};
        case SSL_ERROR_ZERO_RETURN: return Step{Next::Done, boost::asio::error::eof, 0};
        default: break;
    }
    if (const auto outcome = input_outcome(core)) return Step{Next::Done, *outcome, 0};
    switch (kind) {
        case SSL_ERROR_SYSCALL:
            if (packed == 0) return Step{Next::Done, boost::asio::ssl::error::unspecified_system_error, 0};
            return Step{Next::Done, library_error(), 0};
        case SSL_ERROR_SSL: return Step{Next::Done, library_error(), 0};
        default: return Step{Next::Done, boost::asio::ssl::error::unexpected_result, 0};
    }
}

}  // namespace

Core::Core(boost::asio::ip::tcp::socket socket_value, SSL* ssl_value)
    : socket(std::move(socket_value)), ssl(ssl_value) {}

Core::~Core() { SSL_free(ssl); }

Step perform(Core& core, Action action, void* data, std::size_t size) {
    ERR_clear_error();
    std::size_t transferred = 0;
    int result = 0;
    switch (action) {
        case Action::Handshake: result = SSL_do_handshake(core.ssl); break;
        case Action::Read: result = SSL_read_ex(core.ssl, data, size, &transferred); break;
        case Action::Write: {
            WriteParts one;
            one.parts[0] = boost::asio::const_buffer(data, size);
            one.count = size > 0 ? 1 : 0;
            return perform_write(core, one);
        }
        case Action::Shutdown:
            // The first call sends close_notify; the second waits for the peer's.
            result = SSL_shutdown(core.ssl);
            if (result == 0) result = SSL_shutdown(core.ssl);
            break;
        case Action::ReceiveFirst: return Step{Next::Done, {}, 0};
    }
    if (result > 0) return Step{Next::Done, {}, transferred};
    return sorted_failure(core, result);
}

Step perform_write(Core& core, const WriteParts& parts) {
    std::array<char, kRecordPlain> record;  // left unfilled: only what is copied in is sealed
    std::size_t done = 0;
    std::size_t part = 0;
    std::size_t offset = 0;  // into parts.parts[part]
    // Without partial writes, the library seals all of `size` (a record at a time) or fails.
    const auto seal = [&](const char* bytes, std::size_t size) -> std::optional<Step> {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(core.ssl, bytes, size, &written);
        if (result > 0) done += written;
        if (result > 0 && written == size) return std::nullopt;
        // What went before stays written: the next write meets the failure again.
        if (done > 0) return Step{Next::Done, {}, done};
        return sorted_failure(core, result);
    };
    while (part < parts.count && done < kWriteBudget) {
        const auto* bytes = static_cast<const char*>(parts.parts[part].data());
        const std::size_t left = parts.parts[part].size() - offset;
        if (part + 1 == parts.count || left >= kRecordPlain) {
            // Sealed where it lies: the last buffer, or a large one whose head went before.
            const std::size_t size = std::min(left, kWriteBudget - done);
            if (auto stop = seal(bytes + offset, size)) return *stop;
            offset += size;
        } else {
            // Small buffers (a frame's header and a short payload) and the head of the next
            // one gathered into one record.
            std::size_t filled = 0;
            while (part < parts.count && filled < record.size()) {
                const auto* from = static_cast<const char*>(parts.parts[part].data());
                const std::size_t take = std::min(parts.parts[part].size() - offset, record.size() - filled);
                std::memcpy(record.data() + filled, from + offset, take);
                filled += take;
                offset += take;
                if (offset == parts.parts[part].size()) {
                    ++part;
                    offset = 0;
                }
            }
            if (auto stop = seal(record.data(), filled)) return *stop;
        }
        if (part < parts.count && offset == parts.parts[part].size()) {
            ++part;
            offset = 0;
        }
    }
    return Step{Next::Done, {}, done};
}

namespace {

// Sends from `bytes` what the socket takes without waiting: the count, or the failure.
std::size_t send_without_waiting(Core& core, std::string_view bytes, boost::system::error_code& failure) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(core.socket.native_handle(), bytes.data() + sent, bytes.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failure.assign(errno, boost::system::system_category());
        break;
    }
    return sent;
}

}  // namespace

boost::system::error_code send_now(Core& core) {
    boost::system::error_code failure;
    std::string& sealed = sealed_here();
    if (!sealed.empty()) {
        // Nothing of this stream's was queued, or the records would have gone behind it.
        const std::size_t sent = send_without_waiting(core, sealed, failure);
        if (!failure && sent < sealed.size()) {
            make_room(core, sealed.size() - sent);
            core.output.append(sealed, sent);
        }
        sealed.clear();
        return failure;
    }
    if (core.flushing || core.output.empty()) return {};
    const std::size_t sent = send_without_waiting(core, core.output, failure);
    if (failure) {
        core.output.clear();
        return failure;
    }
    core.output.erase(0, sent);
    return failure;
}

void release_sent(Core& core) {
    std::string sent = std::move(core.sending);
    core.sending = std::string();
    // An empty string's own few bytes are no spare.
    if (sent.capacity() < kSmallestQueue || sent.capacity() > kLargestSpare) return;
    sent.clear();
    SpareQueueBuffers::give(sent);
}

namespace {

// A block of kSmallOperationBlock or kOperationBlock bytes, freed with its owner unless
// taken out.
struct FreeOperationBlock {
    void operator()(void* block) const noexcept { ::operator delete(block); }
};
using OperationBlock = std::unique_ptr<void, FreeOperationBlock>;

// The thread's spare operation blocks of each size: the operations in flight of a few busy
// connections on one thread.
struct SpareSmallOperationBlocksTag {};
struct SpareOperationBlocksTag {};
using SpareSmallOperationBlocks = thread_stock::ThreadStock<SpareSmallOperationBlocksTag, OperationBlock, 16>;
using SpareOperationBlocks = thread_stock::ThreadStock<SpareOperationBlocksTag, OperationBlock, 16>;

}  // namespace

void* take_operation_block(bool small) {
    std::optional<OperationBlock> spare = small ? SpareSmallOperationBlocks::take() : SpareOperationBlocks::take();
    if (spare) return spare->release();
    return ::operator new(small ? kSmallOperationBlock : kOperationBlock);
}

void give_back_operation_block(void* block, bool small) noexcept {
    OperationBlock given(block);
    if (small) {
        SpareSmallOperationBlocks::give(given);
    } else {
        SpareOperationBlocks::give(given);
    }
}

boost::system::error_code ended(const Core& core) {
    if ((SSL_get_shutdown(core.ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return boost::asio::error::eof;
    return boost::asio::ssl::error::stream_truncated;
}

boost::asio::mutable_buffer inbox_room(Core& core) {
    // Left unfilled: the receive writes what it brings, and only that is read.
    if (!core.inbox) core.inbox = std::make_unique_for_overwrite<char[]>(kInboxSize);
    core.inbox_size = 0;
    core.inbox_taken = 0;
    return {core.inbox.get(), kInboxSize};
}

namespace {

// A receive's failure or end, as the library's own receives record them; false for one that
// ends the operation instead.
bool take_failure(Core& core, const boost::system::error_code& error) {
    if (error == boost::asio::error::eof) {
        core.input_ended = true;
    } else if (error == boost::asio::error::operation_aborted || error.category() != boost::system::system_category()) {
        return false;
    } else {
        core.input_errno = error.value();
    }
    return true;
}

}  // namespace

bool take_received(Core& core, const boost::system::error_code& error, std::size_t received) {
    if (error) return take_failure(core, error);
    core.inbox_size = received;
    core.inbox_taken = 0;
    core.drained = received < kInboxSize;
    return true;
}

bool take_lent(Core& core, const boost::system::error_code& error, const void* into, std::size_t received,
               std::size_t room) {
    if (error) return take_failure(core, error);
    core.lent = static_cast<const char*>(into);
    core.lent_size = received;
    core.drained = received < room;
    return true;
}

void keep_lent(Core& core) noexcept {
    if (core.lent_size > 0) {
        // Nothing is left in the handshake's buffer while bytes are lent: they came after it.
        // The buffer holds kInboxSize bytes, more than one receive lends.
        try {
            if (!core.inbox) core.inbox = std::make_unique_for_overwrite<char[]>(kInboxSize);
            std::memcpy(core.inbox.get(), core.lent, core.lent_size);
            core.inbox_size = core.lent_size;
            core.inbox_taken = 0;
        } catch (const std::bad_alloc&) {
            core.input_errno = ENOMEM;  // the bytes are lost: the connection fails as on a failed receive
        }
    }
    core.lent = nullptr;
    core.lent_size = 0;
}

void release_inbox(Core& core) {
    if (core.inbox_taken < core.inbox_size) return;
    core.inbox.reset();
    core.inbox_size = 0;
    core.inbox_taken = 0;
}

boost::system::error_code receive_first(Core& core, std::size_t& received) {
    received = 0;
    const auto room = inbox_room(core);
    ssize_t got = 0;
    do {
        got = ::recv(core.socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    const int failure = got < 0 ? errno : 0;
    // A connection that has sent nothing yet holds no buffer while it is awaited.
    if (got <= 0) release_inbox(core);
    if (failure == EAGAIN || failure == EWOULDBLOCK) return boost::asio::error::would_block;
    if (failure != 0) return {failure, boost::system::system_category()};
    if (got == 0) return boost::asio::error::eof;
    core.inbox_size = static_cast<std::size_t>(got);
    received = core.inbox_size;
    return {};
}

}  // namespace stream_detail

errors::Result<TlsStream> TlsStream::server(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context) {
    return make(std::move(socket), context, true);
}

errors::Result<TlsStream> TlsStream::client(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context) {
    return make(std::move(socket), context, false);
}

errors::Result<TlsStream> TlsStream::make(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
                                          bool server) {
    const BIO_METHOD* method = stream_detail::socket_method();
    if (method == nullptr) return std::unexpected(openssl_error("no BIO method for TLS streams"));
    ERR_clear_error();
    SSL* ssl = SSL_new(context.native_handle());
    if (ssl == nullptr) return std::unexpected(openssl_error("cannot create a TLS connection"));
    auto core = std::make_unique<stream_detail::Core>(std::move(socket), ssl);
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return std::unexpected(openssl_error("cannot create a TLS connection"));
    BIO_set_data(bio, core.get());
    // One BIO both ways: the SSL object takes the one reference.
    SSL_set_bio(ssl, bio, bio);
    // The library's record buffers are given back whenever they are empty, so an idle
    // connection holds none; read-ahead lets one receive fill a record buffer.
    // No partial writes: the output never blocks the library (it is gathered in memory), so
    // one call seals all it is given, where a partial write would stop after each record.
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl, 1);
    if (server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    return TlsStream(std::move(core));
}

boost::system::error_code TlsStream::receive_now(std::size_t& received) {
    return stream_detail::receive_first(*core_, received);
}

boost::system::error_code TlsStream::read_now(boost::asio::mutable_buffer into, std::size_t& read) {
    read = 0;
    if (into.size() == 0) return {};
    auto& core = *core_;
    // Its caller may have waited for the socket by itself: the library receives again.
    core.drained = false;
    const auto step = stream_detail::perform(core, stream_detail::Action::Read, into.data(), into.size());
    // A read can make the library write (an alert): it goes out as after any call.
    const auto unsent = stream_detail::send_now(core);
    if (step.next != stream_detail::Next::Done) return boost::asio::error::would_block;
    read = step.transferred;
    return step.error ? step.error : unsent;
}

boost::system::error_code TlsStream::write_parts_now(const stream_detail::WriteParts& parts, std::size_t& written,
                                                     bool& queued) {
    written = 0;
    queued = false;
    auto& core = *core_;
    if (parts.empty()) return {};
    if (core.flushing || !core.output.empty()) return boost::asio::error::would_block;
    const auto step = stream_detail::perform_write(core, parts);
    written = step.transferred;
    const auto unsent = stream_detail::send_now(core);
    queued = !core.output.empty();
    // A library that wants input first has written nothing: a waiting write calls it again.
    if (step.next != stream_detail::Next::Done) return boost::asio::error::would_block;
    if (step.error) return step.error;
    return unsent;
}

}  // namespace kestrune::common::tls
