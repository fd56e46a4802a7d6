/*
 * Userspace WireGuard engine: one tunnel instance talks to one peer.
 *
 * The engine never touches a socket or a device. The caller hands it IP packets read from its virtual adapter
 * (wg_encapsulate), UDP datagrams received from the peer (wg_decapsulate) and a timer tick every 100 ms
 * (wg_tick); every call fills at most one output buffer and says what to do with it:
 *
 *   WIREGUARD_DONE        nothing to send (also: a keep-alive was received, a packet was dropped while a
 *                         handshake is under way, a cookie reply was stored)
 *   WRITE_TO_NETWORK      send `size` bytes of the output buffer as one UDP datagram to the peer
 *   WIREGUARD_ERROR       the input was refused (malformed, unauthenticated, replayed, expired, or the
 *                         output buffer is too small); nothing to send
 *   WRITE_TO_TUNNEL_IPV4  write the `size`-byte IPv4 packet in the output buffer to the adapter
 *   WRITE_TO_TUNNEL_IPV6  write the `size`-byte IPv6 packet in the output buffer to the adapter
 *
 * Packets handed to wg_encapsulate before a session exists are dropped, and the handshake is started instead.
 * All functions taking an instance may be called from several threads at once.
 */
#ifndef WGENGINE_WGENGINE_H
#define WGENGINE_WGENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every buffer the caller hands in: large enough for any IP packet and its transport overhead. */
#define WG_BUFFER_SIZE 65600

enum wireguard_op {
    WIREGUARD_DONE = 0,
    WRITE_TO_NETWORK = 1,
    WIREGUARD_ERROR = 2,
    WRITE_TO_TUNNEL_IPV4 = 4,
    WRITE_TO_TUNNEL_IPV6 = 6
};

struct wireguard_result {
    enum wireguard_op op;
    uint64_t size;
};

/*
 * time_since_last_handshake: whole seconds since a session was last derived (as initiator, when the peer's
 *   response arrived; as responder, when the response was produced); -1 before the first one and again after
 *   all keys were erased for lack of a new handshake (540 s).
 * tx_bytes: bytes of every datagram the instance handed out for sending to its peer (handshake messages,
 *   transport messages with their headers, padding and tags, keep-alives). Cookie replies are not counted: they
 *   answer whoever sent a handshake message under load, which need not be the peer.
 * rx_bytes: bytes of every datagram that authenticated (transport messages that opened, handshake messages
 *   that passed the handshake's checks, cookie replies that decrypted). Refused datagrams, and handshake
 *   messages answered only with a cookie reply, are not counted.
 * estimated_loss: share (0..1) of the packets of the current receiving session that have not arrived, judged
 *   from the highest counter seen.
 * estimated_rtt: milliseconds from our last answered handshake initiation to its response; -1 when unknown.
 */
struct wg_stats_record {
    int64_t time_since_last_handshake;
    uint64_t tx_bytes;
    uint64_t rx_bytes;
    float estimated_loss;
    int32_t estimated_rtt;
    uint8_t reserved[56];
};

struct wg_tunnel;

/*
 * Creates an instance. Keys are standard base64 of exactly 32 bytes; the preshared key may be NULL or empty.
 * keep_alive_s is the persistent keep-alive interval in seconds (0 = off). The low 24 bits of `index` form the
 * upper bits of every session index the instance announces, so that several instances sharing one socket can
 * be told apart by the receiver index of incoming datagrams.
 * Returns NULL when a key is malformed, the private key is all zero, or the peer key yields an all-zero
 * shared secret.
 */
struct wg_tunnel* wg_tunnel_new(const char* static_private_b64, const char* peer_public_b64,
                                const char* preshared_b64_or_null, uint16_t keep_alive_s, uint32_t index);
void wg_tunnel_free(struct wg_tunnel* tunnel);

struct wireguard_result wg_encapsulate(struct wg_tunnel* tunnel, const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                       uint32_t dst_size);
struct wireguard_result wg_decapsulate(struct wg_tunnel* tunnel, const uint8_t* src, uint32_t src_size, uint8_t* dst,
                                       uint32_t dst_size);
/*
 * One packet of a batch: the caller sets src, src_size, dst and dst_size, the engine sets result to what the
 * single call would have returned for it.
 */
struct wg_batch_item {
    const uint8_t* src;
    uint32_t src_size;
    uint8_t* dst;
    uint32_t dst_size;
    struct wireguard_result result;
};

/*
 * Batch forms of wg_encapsulate and wg_decapsulate: the items are taken in order, each as the single call would
 * take it, but the instance's lock is held for the bookkeeping of many packets at once and the cipher runs
 * outside it. Each item's output goes to its own dst.
 *
 * wg_encapsulate_batch: an item's src may lie inside its own dst; a packet placed at dst + WG_TRANSPORT_OFFSET
 *   is sealed where it lies, without a copy. Counters are taken for the whole batch at once: datagrams the
 *   caller then fails to send are lost packets to the peer, and the peer still accepts the others, in any
 *   order, as long as no more than its replay window (over 8000 counters) lies between them.
 * wg_decapsulate_batch: a datagram whose counter was already accepted, before or earlier in the same batch, is
 *   refused; handshake messages in the batch are answered in their place (an answer to send is in that item's
 *   dst).
 */
#define WG_TRANSPORT_OFFSET 16
void wg_encapsulate_batch(struct wg_tunnel* tunnel, struct wg_batch_item* items, uint32_t count);
void wg_decapsulate_batch(struct wg_tunnel* tunnel, struct wg_batch_item* items, uint32_t count);
/* Drives the timers (retransmission, rekeying, keep-alives, key erasure); call it every 100 ms. */
struct wireguard_result wg_tick(struct wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_size);
/*
 * Produces a fresh handshake initiation, even while a session is up; WIREGUARD_DONE when an initiation sent
 * less than 5 s ago is still unanswered.
 */
struct wireguard_result wg_force_handshake(struct wg_tunnel* tunnel, uint8_t* dst, uint32_t dst_size);
struct wg_stats_record wg_tunnel_stats(struct wg_tunnel* tunnel);

struct wg_x25519_key {
    uint8_t key[32];
};

/* A new random, clamped private key; all zero if the random generator failed (wg_tunnel_new refuses it). */
struct wg_x25519_key wg_x25519_secret_key(void);
/* The public key of a private key; all zero on failure. */
struct wg_x25519_key wg_x25519_public_key(struct wg_x25519_key secret);
/* Standard base64 with padding (44 characters); release with wg_string_free. NULL on allocation failure. */
const char* wg_x25519_key_to_base64(struct wg_x25519_key key);
void wg_string_free(const char* text);

/*
 * Replaces the instance's monotonic clock (nanoseconds) for tests; NULL restores the real clock. Set it right
 * after creation: the instance's timer origins restart at the new clock's present time.
 */
void wg_tunnel_set_clock(struct wg_tunnel* tunnel, uint64_t (*now_ns)(void* ctx), void* ctx);

#ifdef __cplusplus
}
#endif

#endif
