// The head of a gateway's answer to the HTTPS probe (status line, header lines, interim answers, Location), in
// pieces the input chooses. Besides the sanitizers: every byte taken counts toward the head (interim answers
// included) and the head never passes its byte bound; its header lines, counted here on their own across interim
// answers, never pass theirs unless that is why it was refused; a status and a Location come only with a complete
// head; and the same answer in other pieces gives the same outcome.
#include "FuzzInput.h"
#include "ProbeAnswer.h"

#include <optional>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    ProbeAnswer::State state = ProbeAnswer::State::NeedMore;
    int status = 0;
    std::optional<QByteArray> location;
    qsizetype headBytes = 0;
};

// The header lines among the whole lines of a head: a line that is not blank and follows one that is not blank
// (a status line follows the start or a blank line, and a blank line ends each answer).
int headerLines(QByteArrayView head) {
    int lines = 0;
    bool previousBlank = true;
    for (qsizetype feed = head.indexOf('\n'); feed >= 0; feed = head.indexOf('\n')) {
        QByteArrayView line = head.first(feed);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines += !line.isEmpty() && !previousBlank ? 1 : 0;
        previousBlank = line.isEmpty();
        head = head.sliced(feed + 1);
    }
    return lines;
}

Outcome read(const std::vector<QByteArray>& pieces, const QByteArray& whole) {
    ProbeAnswer answer;
    for (const auto& piece : pieces) {
        const qsizetype before = answer.headBytes();
        const ProbeAnswer::State state = answer.take(piece);
        FUZZ_CHECK(answer.headBytes() - before <= piece.size());
        // A head still being read has taken the whole piece, and counted every byte of it.
        FUZZ_CHECK(state != ProbeAnswer::State::NeedMore || answer.headBytes() - before == piece.size());
        FUZZ_CHECK(state == answer.state());
    }
    Outcome outcome{answer.state(), answer.status(), answer.location(), answer.headBytes()};
    FUZZ_CHECK(outcome.headBytes <= ProbeAnswer::maxHeadBytes);
    // The head taken is the input's start, so its header lines can be counted here.
    const int lines = headerLines(QByteArrayView(whole).first(outcome.headBytes));
    const bool refusedForLines = outcome.state == ProbeAnswer::State::Refused &&
                                 std::string_view(answer.refusal()) == "the head has more than 100 header lines";
    FUZZ_CHECK(refusedForLines ? lines == ProbeAnswer::maxHeaderLines + 1 : lines <= ProbeAnswer::maxHeaderLines);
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
    const Outcome inPieces = read(pieces, whole);
    const Outcome atOnce = read({whole}, whole);
    FUZZ_CHECK(inPieces.state == atOnce.state);
    FUZZ_CHECK(inPieces.status == atOnce.status);
    FUZZ_CHECK(inPieces.location == atOnce.location);
    FUZZ_CHECK(inPieces.headBytes == atOnce.headBytes);
    return 0;
}
