// The head of a gateway's answer to the HTTPS probe (status line, header lines, interim answers, Location), in
// pieces the input chooses. Besides the sanitizers: the head taken never passes its bound, a status and a Location
// come only with a complete head, and the same answer in other pieces gives the same outcome.
#include "FuzzInput.h"
#include "ProbeAnswer.h"

#include <optional>
#include <vector>

namespace {

struct Outcome {
    ProbeAnswer::State state = ProbeAnswer::State::NeedMore;
    int status = 0;
    std::optional<QByteArray> location;
    qsizetype headBytes = 0;
};

Outcome read(const std::vector<QByteArray>& pieces) {
    ProbeAnswer answer;
    for (const auto& piece : pieces) {
        const qsizetype before = answer.headBytes();
        const ProbeAnswer::State state = answer.take(piece);
        FUZZ_CHECK(answer.headBytes() - before <= piece.size());
        FUZZ_CHECK(state == answer.state());
    }
    Outcome outcome{answer.state(), answer.status(), answer.location(), answer.headBytes()};
    FUZZ_CHECK(outcome.headBytes <= ProbeAnswer::maxHeadBytes);
    const bool complete = outcome.state == ProbeAnswer::State::Complete;
    FUZZ_CHECK(complete == (outcome.status >= 100 && outcome.status <= 999));
    FUZZ_CHECK(complete || !outcome.location.has_value());
    FUZZ_CHECK(!outcome.location || outcome.location->size() <= outcome.headBytes);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const uint8_t control = in.byte();
    std::vector<QByteArray> pieces;
    QByteArray whole;
    while (!in.empty()) {
        const std::size_t length = in.byte();
        const std::string piece = length == 0 ? in.rest() : in.take(length);
        pieces.push_back(QByteArray::fromStdString(piece));
        whole += pieces.back();
    }
    // Heads past the bounds without large inputs: the last piece repeated.
    if ((control & 1) && !pieces.empty()) {
        const QByteArray last = pieces.back();
        for (int i = 0; i < 80 && !last.isEmpty(); ++i) {
            pieces.push_back(last.repeated(1024 / last.size() + 1));
            whole += pieces.back();
        }
    }
    const Outcome inPieces = read(pieces);
    const Outcome atOnce = read({whole});
    FUZZ_CHECK(inPieces.state == atOnce.state);
    FUZZ_CHECK(inPieces.status == atOnce.status);
    FUZZ_CHECK(inPieces.location == atOnce.location);
    FUZZ_CHECK(inPieces.headBytes == atOnce.headBytes);
    return 0;
}
