/*
 * Turns a numeric transport error code into text through one table indexed by the code value
 * itself. The name lookup and the description lookup share that table and its bounds check, and
 * differ in what a code past the end yields: an empty name, or a generic phrase.
 */
#include "hallet_proto/transport_error.hpp"

#include <iterator>

namespace hallet_proto::transport_error {
namespace {
struct Named {
    std::string_view name;
    std::string_view description;
};

// Position is the key: the row at index n belongs to the code with value n, so FLOW_CONTROL_ERROR
// at index 3 answers for 0x03. Inserting or reordering a row shifts the text of the codes behind
// it.
constexpr Named kNamed[] = {
    {"NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
    {"INTERNAL_ERROR", "the endpoint encountered an internal error and cannot continue with the connection"},
    {"CONNECTION_REFUSED", "the server refused to accept a new connection"},
    {"FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
    {"STREAM_LIMIT_ERROR",
     "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding "
     "stream type"},
    {"STREAM_STATE_ERROR", "received a frame for a stream that was not in a state that permitted that frame"},
    {"FINAL_SIZE_ERROR",
     "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already "
     "established"},
    {"FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
    {"TRANSPORT_PARAMETER_ERROR",
     "received transport parameters that were badly formatted, included an invalid value, was absent even though it "
     "is mandatory, was present though it is forbidden, or is otherwise in error"},
    {"CONNECTION_ID_LIMIT_ERROR",
     "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit"},
    {"PROTOCOL_VIOLATION",
     "detected an error with protocol compliance that was not covered by more specific error codes"},
    {"INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
    {"APPLICATION_ERROR",
     "the application or application protocol caused the connection to be closed during the handshake"},
    {"CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
    {"KEY_UPDATE_ERROR", "key update error"},
    {"AEAD_LIMIT_REACHED", "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
    {"NO_VIABLE_PATH", "no viable network path exists"},
};
}  // namespace

std::string_view code_name(Code code) noexcept {
    // With 17 rows, 0x10 is the last value found; 0x11 or a crypto code such as 0x128 gets the
    // empty view, which the debug formatter takes as its cue to print the number.
    return code.value < std::size(kNamed) ? kNamed[code.value].name : std::string_view();
}

std::string_view code_description(Code code) noexcept {
    return code.value < std::size(kNamed) ? kNamed[code.value].description : std::string_view("unknown error");
}

}  // namespace hallet_proto::transport_error
