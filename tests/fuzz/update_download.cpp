// The gateway's download responses as the updater frames them (status line, headers, chunked, lengths), in
// pieces the input chooses. Besides the sanitizers: the body handed on is never longer than announced, nor than
// the caller's limit; the same response in other pieces gives the same body and the same fault.
#include "FuzzInput.h"
#include "UpdateResponse.h"

#include <vector>

namespace {

struct Outcome {
    UpdateResponse::Fault fault = UpdateResponse::Fault::None;
    QByteArray body;
    bool complete = false;
};

Outcome frame(const std::vector<QByteArray>& pieces, uint64_t maxLength) {
    UpdateResponse response(maxLength);
    Outcome outcome;
    for (const auto& piece : pieces) {
        outcome.fault = response.take(piece, outcome.body);
    }
    outcome.complete = response.complete();
    FUZZ_CHECK(static_cast<uint64_t>(outcome.body.size()) == response.received() ||
               outcome.fault == UpdateResponse::Fault::TooLong);
    if (response.headComplete() && outcome.fault != UpdateResponse::Fault::LengthInvalid &&
        outcome.fault != UpdateResponse::Fault::Chunked) {
        FUZZ_CHECK(static_cast<uint64_t>(outcome.body.size()) <= response.announcedLength());
        FUZZ_CHECK(response.announcedLength() <= maxLength);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t control = in.byte();
    const uint64_t maxLength = (control & 1) ? 64 * 1024 : UINT64_MAX;
    // The pieces the connection delivers: lengths from the input, then the rest.
    std::vector<QByteArray> pieces;
    QByteArray whole;
    while (!in.empty()) {
        const std::size_t length = in.byte();
        const std::string piece = length == 0 ? in.rest() : in.take(length);
        pieces.push_back(QByteArray::fromStdString(piece));
        whole += pieces.back();
    }
    // Large heads and bodies without large inputs: the last piece repeated.
    if ((control & 2) && !pieces.empty()) {
        const QByteArray last = pieces.back();
        for (int i = 0; i < 64 && !last.isEmpty(); ++i) {
            pieces.push_back(last.repeated(1024 / last.size() + 1));
            whole += pieces.back();
        }
    }
    const Outcome inPieces = frame(pieces, maxLength);
    const Outcome atOnce = frame({whole}, maxLength);
    FUZZ_CHECK(inPieces.fault == atOnce.fault);
    FUZZ_CHECK(inPieces.complete == atOnce.complete);
    if (inPieces.fault == UpdateResponse::Fault::None) {
        FUZZ_CHECK(inPieces.body == atOnce.body);
    }
    return 0;
}
