#pragma once

// Whole Orbel frames off one QUIC stream: the first message of a channel (a client's
// connection request, the server's response, a further channel's request), taken before
// the rest of the stream is relayed as raw bytes. Frames follow each other on the stream;
// each call leaves the stream at the start of the next one.
//
// A peer states the lengths before it sends the bytes, so buffers grow with what arrives
// (at most kGrowthStep ahead of it), never to a stated size up front. A header whose
// lengths exceed the frame limit is refused; the first such header in the life of the
// process also reads up to 200 following bytes into the error, for diagnosis.
//
// The reader borrows the stream reader for its lifetime; after an error the stream's
// position is undefined and the caller abandons it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/errors/parse_error.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/message/orbel_message_reader.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::orbelreader {

using common::gateway_errors::GatewayError;

// How far a buffer may run ahead of the bytes that arrived.
inline constexpr std::size_t kGrowthStep = 4096;
// Bytes read behind the first oversized header of the process.
inline constexpr std::size_t kDumpLength = 200;

namespace detail {
// Claims the one dump of the process; true for the first caller only.
[[nodiscard]] bool claim_header_dump();
// "First 200 bytes of message body are [..], utf8 lossy conversion is ..".
[[nodiscard]] std::string dump_text(std::span<const std::uint8_t> bytes);
// BadInput(MessageHeader) over the header error, "Unable to parse ORBEL message header"
// and the dump (if any) as context.
[[nodiscard]] GatewayError header_error(const common::errors::ParseError& error,
                                        const std::optional<std::string>& dump);
// BadInput(InvalidOrbelMessage) "Invalid ORBEL Message" over the assembly error.
[[nodiscard]] GatewayError invalid_message(common::errors::Error error);
}  // namespace detail

template <transport::QuicStreamReader Reader>
class QuicOrbelMessageReader final : public common::message::OrbelMessageReader<GatewayError> {
public:
    explicit QuicOrbelMessageReader(Reader& reader) : reader_(reader) {}

    // The next frame. Failures keep the stream's kind and gain the context of the part that
    // was being read: "Error while reading ORBEL header", "... message body", "... message
    // payload"; a header over the frame limit is BadInput(MessageHeader), a frame that does
    // not assemble BadInput(InvalidOrbelMessage) "Invalid ORBEL Message". No side is set.
    boost::asio::awaitable<std::expected<common::message::OrbelMessage, GatewayError>> read_next_message() override {
        using common::message::OrbelHeader;
        using common::message::OrbelMessage;
        OrbelMessage::Bytes buffer(common::message::kFrameHeaderLength);
        auto header_read = co_await reader_.read_exact(std::span<std::uint8_t>(buffer));
        if (!header_read)
            co_return std::unexpected(std::move(header_read.error()).context("Error while reading ORBEL header"));
        const auto header = OrbelHeader::from_buffer(buffer);
        if (!header) co_return std::unexpected(co_await refuse_header(header.error()));

        auto body = co_await read_growing(buffer, header->buffer_length());
        if (!body) co_return std::unexpected(std::move(body.error()).context("Error while reading ORBEL message body"));
        std::optional<OrbelMessage::Bytes> payload;
        if (header->payload_length != 0) {
            payload.emplace();
            auto read = co_await read_growing(*payload, header->payload_length);
            if (!read)
                co_return std::unexpected(std::move(read.error()).context("Error while reading ORBEL message payload"));
        }
        auto message = OrbelMessage::create(*header, std::move(buffer), std::move(payload));
        if (!message) co_return std::unexpected(detail::invalid_message(std::move(message.error())));
        co_return std::move(*message);
    }

private:
    // Reads `bytes` until it holds `length` bytes, reserving at most kGrowthStep ahead of
    // what arrived.
    boost::asio::awaitable<transport::StreamOutcome<void>> read_growing(std::vector<std::uint8_t>& bytes,
                                                                        std::size_t length) {
        while (bytes.size() < length) {
            const std::size_t from = bytes.size();
            const std::size_t to = std::min(length, from + kGrowthStep);
            bytes.reserve(to);
            bytes.resize(to);
            auto read = co_await reader_.read_exact(std::span<std::uint8_t>(bytes).subspan(from));
            KESTRUNE_CO_TRY(read);
        }
        co_return transport::StreamOutcome<void>{};
    }

    boost::asio::awaitable<GatewayError> refuse_header(const common::errors::ParseError& error) {
        std::optional<std::string> dump;
        if (detail::claim_header_dump()) {
            if (error.kind() == common::errors::ParseError::Kind::MessageLengthTooBig) {
                std::array<std::uint8_t, kDumpLength> next{};
                auto read = co_await reader_.read_exact(std::span<std::uint8_t>(next));
                dump = read ? detail::dump_text(next) : "Cannot dump message body: " + read.error().error().log_form();
            } else {
                dump = "Message body not available";
            }
        }
        co_return detail::header_error(error, dump);
    }

    Reader& reader_;
};

}  // namespace kestrune::quic::orbelreader
