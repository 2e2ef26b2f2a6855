// A second floor: the epoll floor client's work (count the simulated engine's
// piece events, keep-alive connections, one thread) on io_uring with one
// multishot receive per connection and a ring of provided buffers, so that the
// kernel delivers many pieces per entry and no receive is ever attempted
// speculatively. It bounds what an own io_uring loop could save over the epoll
// floor on this kernel; the harness does not use it.
//
// uring_floor HOST PORT CONCURRENCY REQUESTS MAX_TOKENS -> one JSON line
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBufCount = 4096, kBufSize = 2048, kGroup = 1 };

typedef struct {
  int fd;
  char tail[16];  // last bytes of the previous read, to find markers across reads
  int tail_len;
} Conn;

static char request[1024];
static int request_len;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

static int connect_to(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, host, &a.sin_addr);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void send_request(Conn* c) {
  if (write(c->fd, request, request_len) != request_len) {
    perror("write");
    exit(1);
  }
  c->tail_len = 0;
}

// A content piece of the simulated engine starts its event this way (the usage event does not).
#define PIECE "data: {\"id\""
#define PIECE_LEN 11
#define END "\r\n0\r\n\r\n"
#define END_LEN 7

// Counts the pieces in tail+buf; returns 1 when the body's last chunk was seen.
static int scan(Conn* c, const char* buf, int n, long* pieces) {
  static char joined[kBufSize + 16];
  memcpy(joined, c->tail, c->tail_len);
  memcpy(joined + c->tail_len, buf, n);
  int len = c->tail_len + n;
  for (const char* p = joined; (p = memmem(p, joined + len - p, PIECE, PIECE_LEN)) != NULL; p += PIECE_LEN) {
    if (p + PIECE_LEN > joined + c->tail_len) ++*pieces;
  }
  int done = memmem(joined, len, END, END_LEN) != NULL;
  int keep = len < PIECE_LEN - 1 ? len : PIECE_LEN - 1;
  memcpy(c->tail, joined + len - keep, keep);
  c->tail_len = keep;
  return done;
}

static void arm(struct io_uring* ring, Conn* c, long index) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == NULL) {
    io_uring_submit(ring);
    sqe = io_uring_get_sqe(ring);
  }
  io_uring_prep_recv_multishot(sqe, c->fd, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kGroup;
  io_uring_sqe_set_data64(sqe, (unsigned long long)index);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: uring_floor HOST PORT CONCURRENCY REQUESTS MAX_TOKENS\n");
    return 2;
  }
  const char* host = argv[1];
  int port = atoi(argv[2]), conc = atoi(argv[3]), total = atoi(argv[4]), max_tokens = atoi(argv[5]);
  char body[512];
  int blen = snprintf(body, sizeof body,
                      "{\"ignore_eos\":true,\"max_tokens\":%d,\"min_tokens\":%d,\"model\":\"m\",\"prompt\":\"Tell me a "
                      "story.\",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"temperature\":0.0}",
                      max_tokens, max_tokens);
  request_len = snprintf(request, sizeof request,
                         "POST /v1/completions HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                         "Content-Length: %d\r\n\r\n%s",
                         host, port, blen, body);

  // Completions are reaped only when this thread waits: one kernel entry per burst.
  struct io_uring ring;
  struct io_uring_params params = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN};
  int r = io_uring_queue_init_params(1024, &ring, &params);
  if (r < 0) {
    fprintf(stderr, "io_uring_queue_init: %s\n", strerror(-r));
    return 1;
  }
  size_t ring_bytes = kBufCount * sizeof(struct io_uring_buf);
  struct io_uring_buf_ring* br = mmap(NULL, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  char* bufs = malloc((size_t)kBufCount * kBufSize);
  struct io_uring_buf_reg reg = {.ring_addr = (unsigned long)br, .ring_entries = kBufCount, .bgid = kGroup};
  if (br == MAP_FAILED || bufs == NULL || (r = io_uring_register_buf_ring(&ring, &reg, 0)) != 0) {
    fprintf(stderr, "buffer ring: %s\n", strerror(-r));
    return 1;
  }
  io_uring_buf_ring_init(br);
  const int mask = io_uring_buf_ring_mask(kBufCount);
  for (int i = 0; i < kBufCount; ++i) io_uring_buf_ring_add(br, bufs + (size_t)i * kBufSize, kBufSize, i, mask, i);
  io_uring_buf_ring_advance(br, kBufCount);

  Conn* conns = calloc(conc, sizeof(Conn));
  int sent = 0, finished = 0;
  long pieces = 0, completions = 0, enters = 0;
  double c0 = cpu_s(), t0 = now_s();
  for (int i = 0; i < conc && sent < total; ++i) {
    conns[i].fd = connect_to(host, port);
    send_request(&conns[i]);
    ++sent;
    arm(&ring, &conns[i], i);
  }
  while (finished < total) {
    ++enters;
    struct __kernel_timespec limit = {.tv_sec = 10};
    struct io_uring_cqe* cqe;
    r = io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &limit, NULL);
    if (r < 0) {
      fprintf(stderr, "stalled: %s\n", strerror(-r));
      return 1;
    }
    unsigned head, seen = 0, returned = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      ++completions;
      Conn* c = &conns[cqe->user_data];
      if (cqe->res == -ENOBUFS) {
        arm(&ring, c, (long)cqe->user_data);
        continue;
      }
      if (cqe->res <= 0) {
        fprintf(stderr, "connection closed: %d\n", cqe->res);
        return 1;
      }
      int id = (int)(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
      if (scan(c, bufs + (size_t)id * kBufSize, cqe->res, &pieces)) {
        ++finished;
        if (sent < total) {
          send_request(c);
          ++sent;
        }
      }
      io_uring_buf_ring_add(br, bufs + (size_t)id * kBufSize, kBufSize, id, mask, (int)returned++);
      if (!(cqe->flags & IORING_CQE_F_MORE)) arm(&ring, c, (long)cqe->user_data);
    }
    io_uring_buf_ring_advance(br, (int)returned);
    io_uring_cq_advance(&ring, seen);
  }
  double cpu = cpu_s() - c0, wall = now_s() - t0;
  printf("{\"client\":\"uring_floor\",\"concurrency\":%d,\"requests\":%d,\"pieces\":%ld,\"completions\":%ld,"
         "\"enters\":%ld,\"cpu_s\":%.4f,\"wall_s\":%.3f,\"cpu_us_per_piece\":%.3f}\n",
         conc, total, pieces, completions, enters, cpu, wall, pieces ? cpu / pieces * 1e6 : 0.0);
  return 0;
}
