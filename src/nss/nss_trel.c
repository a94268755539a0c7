/* The name service module "trel": passwd, group and initgroups answered
 * from the lookup index the daemon writes.
 *
 * It is loaded into every process that looks up a user, sshd and sudo
 * included, so it links only libc, has no constructors, allocates nothing
 * that outlives a call but the mappings of the index (and the caller's group
 * list, which glibc hands over for growing), never blocks and never talks to
 * anything.
 *
 * The process shares one mapping of the index, `current`, and takes no lock:
 * a call takes a reference to the current mapping with an atomic increment,
 * answers from it and drops the reference; the last reference to a mapping
 * that is no longer current unmaps it. A call makes no system call while the
 * index stays in place: the daemon, after renaming a new index over the
 * path, writes the old file's `replaced` word, which every process mapping
 * the old file sees through the page cache; the call that sees it maps the
 * path again and makes the new mapping current. With no lock there is
 * nothing a fork can leave held in the child, whatever the other threads
 * were doing.
 *
 * What lies at the path is trusted only when it is a regular file (opened
 * without following a symbolic link and without blocking on a FIFO) owned by
 * root, or under TREL_NSS_FILE by root or the caller, that group and others
 * cannot write, and that the reader accepts (which refuses uid 0, gid 0 and
 * IDs below the index's minimum). Anything else is "unavailable", at every
 * call until a good index is in place.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "nssindex/format.h"
#include "nssindex/reader.h"

#define EXPORT __attribute__((visibility("default")))

/* One mapping of the index. `refs` counts the calls using it and, while it
 * is current, the `current` pointer; 0 is a free slot and SETTING_UP one a
 * call is filling. `invalid` is set by the first call that meets a malformed
 * record or an ID below the minimum: the reader checks records as it reads
 * them, not all at the open, and from then on the whole index is refused.
 * The other fields change only while the slot is not in use, so a call
 * holding a reference reads them without a lock. */
struct mapping {
  atomic_uint refs;
  atomic_int invalid;
  void* base;
  size_t size;
  dev_t dev;
  ino_t ino;
  struct trel_nss_index idx;
};

#define SETTING_UP UINT32_MAX

/* Mappings live in a fixed pool: a call may increment the count of a slot
 * another call has just retired, so slots are never freed, only reused.
 * Besides the current mapping, a slot stays taken while a call still answers
 * from a replaced index; when all are taken a call answers from a mapping of
 * its own. */
#define SLOTS 8
static struct mapping slots[SLOTS];
static _Atomic(struct mapping*) current;

/* Enumeration positions (glibc serialises the enumeration calls; these are
 * atomic so that a stray caller cannot race on them). */
static atomic_uint pw_next;
static atomic_uint gr_next;

/* ---- Opening the index ---- */

static const char* index_path(int* custom) {
  /* secure_getenv: setuid programs (sudo) always read the default. */
  const char* p = secure_getenv(TREL_NSS_FILE_VARIABLE);
  *custom = p != NULL && p[0] != '\0';
  return *custom ? p : TREL_NSS_DEFAULT_FILE;
}

/* The file the module may map: a regular file, owned by root (or, at a path
 * from the environment, by the caller), that group and others cannot write. */
static int trusted(const struct stat* st, int custom) {
  if (!S_ISREG(st->st_mode)) return 0;
  if (st->st_uid != 0 && !(custom && st->st_uid == getuid())) return 0;
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
  return st->st_size >= (off_t)sizeof(struct trel_nss_header) && (uint64_t)st->st_size <= SIZE_MAX;
}

static void unmap(struct mapping* m) {
  munmap(m->base, m->size);
  m->base = NULL;
}

/* Maps the index at the path into `m`. Returns 0, or -1 when there is no
 * index the module may serve. */
static int map_index(struct mapping* m) {
  int custom;
  const char* path = index_path(&custom);
  struct stat st;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !trusted(&st, custom)) {
    close(fd);
    return -1;
  }
  /* Shared: the daemon's write of the `replaced` word must show. */
  m->base = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (m->base == MAP_FAILED) {
    m->base = NULL;
    return -1;
  }
  m->size = (size_t)st.st_size;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  if (trel_nss_open(&m->idx, m->base, m->size) != 0) {
    unmap(m);
    return -1;
  }
  atomic_store_explicit(&m->invalid, 0, memory_order_relaxed);
  return 0;
}

/* ---- References ---- */

/* Takes a reference to `m` unless it is free or being filled. */
static int take(struct mapping* m) {
  unsigned r = atomic_load_explicit(&m->refs, memory_order_relaxed);
  do {
    if (r == 0 || r == SETTING_UP) return -1;
  } while (!atomic_compare_exchange_weak_explicit(&m->refs, &r, r + 1, memory_order_acquire,
                                                  memory_order_relaxed));
  return 0;
}

static void drop(struct mapping* m) {
  /* Read before the count falls: once it is 0 the slot may be refilled. */
  void* base = m->base;
  const size_t size = m->size;
  if (atomic_fetch_sub_explicit(&m->refs, 1, memory_order_acq_rel) == 1) munmap(base, size);
}

static struct mapping* claim_slot(void) {
  for (int i = 0; i < SLOTS; ++i) {
    unsigned free_slot = 0;
    if (atomic_compare_exchange_strong_explicit(&slots[i].refs, &free_slot, SETTING_UP,
                                                memory_order_acquire, memory_order_relaxed)) {
      return &slots[i];
    }
  }
  return NULL;
}

/* Makes a new mapping of the path current in place of `old` (NULL: none),
 * and returns it with a reference for the caller. Returns NULL when there is
 * no index to serve (`current` is then cleared, so the next call tries
 * again), or when no slot is free and `own` was filled instead: the caller
 * then answers from `own` and unmaps it. */
static struct mapping* replace_current(struct mapping* old, struct mapping* own, int* use_own) {
  struct mapping* m = claim_slot();
  struct mapping* expected = old;
  *use_own = 0;
  if (m == NULL) {
    if (map_index(own) != 0) return NULL;
    *use_own = 1;
    return own;
  }
  if (map_index(m) != 0) {
    atomic_store_explicit(&m->refs, 0, memory_order_release);
    if (old != NULL && atomic_compare_exchange_strong(&current, &expected, NULL)) drop(old);
    return NULL;
  }
  /* One reference for `current`, one for the caller. */
  atomic_store_explicit(&m->refs, 2, memory_order_release);
  if (atomic_compare_exchange_strong(&current, &expected, m)) {
    if (old != NULL) drop(old);
  } else {
    /* Another call got there first: answer from this fresh mapping, which
     * the caller's drop unmaps. */
    drop(m);
  }
  return m;
}

static int expired(const struct mapping* m) {
  struct timespec now;
  /* The clock is read only when the index has an expiry: the vDSO answers
   * without a system call, but not on every clock source. */
  if (m->idx.not_after == 0) return 0;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 1;
  return trel_nss_expired(&m->idx, now.tv_sec);
}

static int refused(struct mapping* m) {
  return atomic_load_explicit(&m->invalid, memory_order_relaxed) != 0 || expired(m);
}

/* Whether the path still names the file of `m`. Asked only of a refused
 * index, whose calls answer "unavailable" anyway: a new index is then seen
 * even if nothing marked the refused one replaced. */
static int still_at_path(const struct mapping* m) {
  int custom;
  struct stat st;
  return lstat(index_path(&custom), &st) == 0 && st.st_dev == m->dev && st.st_ino == m->ino;
}

static void release(struct mapping* m, int use_own) {
  if (use_own) {
    unmap(m);
  } else {
    drop(m);
  }
}

/* The mapping a call answers from, with a reference, or NULL when there is
 * no index to serve. `own` and `use_own` as for replace_current. */
static struct mapping* acquire(struct mapping* own, int* use_own) {
  struct mapping* m;
  *use_own = 0;
  do {
    m = atomic_load_explicit(&current, memory_order_acquire);
  } while (m != NULL && take(m) != 0); /* retired between the load and the take */
  if (m == NULL) {
    m = replace_current(NULL, own, use_own);
  } else if (trel_nss_replaced(&m->idx) || (refused(m) && !still_at_path(m))) {
    struct mapping* old = m;
    m = replace_current(old, own, use_own);
    drop(old);
  }
  if (m != NULL && refused(m)) {
    release(m, *use_own);
    return NULL;
  }
  return m;
}

/* ---- Answers ---- */

/* Copies `s` into the caller's buffer. Returns the copy, or NULL when the
 * buffer is short. */
static char* put_string(const char* s, char** buf, size_t* left) {
  const size_t n = strlen(s) + 1;
  char* out = *buf;
  if (n > *left) return NULL;
  memcpy(out, s, n);
  *buf += n;
  *left -= n;
  return out;
}

static enum nss_status short_buffer(int* errnop) {
  *errnop = ERANGE;
  return NSS_STATUS_TRYAGAIN;
}

static enum nss_status unavailable(int* errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_UNAVAIL;
}

static enum nss_status not_found(int* errnop) {
  *errnop = ENOENT;
  return NSS_STATUS_NOTFOUND;
}

static enum nss_status fill_passwd(const struct trel_nss_index* idx,
                                   const struct trel_nss_user_view* u, struct passwd* pw, char* buf,
                                   size_t len, int* errnop) {
  (void)idx;
  pw->pw_uid = u->uid;
  pw->pw_gid = u->gid;
  if ((pw->pw_name = put_string(u->name, &buf, &len)) == NULL ||
      (pw->pw_passwd = put_string(TREL_NSS_PASSWORD, &buf, &len)) == NULL ||
      (pw->pw_gecos = put_string(u->gecos, &buf, &len)) == NULL ||
      (pw->pw_dir = put_string(u->home, &buf, &len)) == NULL ||
      (pw->pw_shell = put_string(u->shell, &buf, &len)) == NULL) {
    return short_buffer(errnop);
  }
  return NSS_STATUS_SUCCESS;
}

static enum nss_status fill_group(const struct trel_nss_index* idx,
                                  const struct trel_nss_group_view* g, struct group* gr, char* buf,
                                  size_t len, int* errnop) {
  const uintptr_t misalign = (uintptr_t)buf % sizeof(char*);
  const size_t pad = misalign ? sizeof(char*) - misalign : 0;
  const size_t slots_size = ((size_t)g->members_count + 1) * sizeof(char*);
  char** members;
  if (pad > len || ((size_t)g->members_count + 1) > (len - pad) / sizeof(char*)) {
    return short_buffer(errnop);
  }
  members = (char**)(void*)(buf + pad);
  buf += pad + slots_size;
  len -= pad + slots_size;
  gr->gr_gid = g->gid;
  gr->gr_mem = members;
  if ((gr->gr_name = put_string(g->name, &buf, &len)) == NULL ||
      (gr->gr_passwd = put_string(TREL_NSS_PASSWORD, &buf, &len)) == NULL) {
    return short_buffer(errnop);
  }
  for (uint32_t k = 0; k < g->members_count; ++k) {
    const char* name = trel_nss_member_name(idx, g, k);
    if (name == NULL) return unavailable(errnop); /* a malformed member list */
    if ((members[k] = put_string(name, &buf, &len)) == NULL) return short_buffer(errnop);
  }
  members[g->members_count] = NULL;
  return NSS_STATUS_SUCCESS;
}

/* ---- One way to look up ---- */

/* A question: a database, and a name, an ID or an enumeration position. */
enum database { PASSWD, GROUP };
enum key_kind { BY_NAME, BY_ID, AT };
struct query {
  enum database db;
  enum key_kind kind;
  const char* name;
  uint32_t number;
};

union entry {
  struct trel_nss_user_view user;
  struct trel_nss_group_view group;
};

/* Finds the entry the query names: TREL_NSS_FOUND, TREL_NSS_NOTFOUND or
 * TREL_NSS_INVALID, as the reader says. */
static int find(const struct trel_nss_index* idx, const struct query* q, union entry* e) {
  if (q->db == PASSWD) {
    switch (q->kind) {
      case BY_NAME: return trel_nss_user_by_name(idx, q->name, &e->user);
      case BY_ID: return trel_nss_user_by_uid(idx, q->number, &e->user);
      case AT: return trel_nss_user_at(idx, q->number, &e->user);
    }
  } else {
    switch (q->kind) {
      case BY_NAME: return trel_nss_group_by_name(idx, q->name, &e->group);
      case BY_ID: return trel_nss_group_by_gid(idx, q->number, &e->group);
      case AT: return trel_nss_group_at(idx, q->number, &e->group);
    }
  }
  return TREL_NSS_NOTFOUND;
}

static enum nss_status fill(const struct trel_nss_index* idx, enum database db,
                            const union entry* e, void* result, char* buf, size_t len,
                            int* errnop) {
  if (db == PASSWD) return fill_passwd(idx, &e->user, result, buf, len, errnop);
  return fill_group(idx, &e->group, result, buf, len, errnop);
}

/* What a call answers once it has looked: UNAVAIL (the index refused from
 * now on) when the reader met a malformed record or an ID below the
 * minimum, NOTFOUND, or the entry filled in. */
static enum nss_status answer(struct mapping* m, int found, enum database db, const union entry* e,
                              void* result, char* buf, size_t len, int* errnop) {
  enum nss_status st;
  if (found == TREL_NSS_NOTFOUND) return not_found(errnop);
  st = found == TREL_NSS_FOUND ? fill(&m->idx, db, e, result, buf, len, errnop)
                               : unavailable(errnop);
  if (st == NSS_STATUS_UNAVAIL) atomic_store_explicit(&m->invalid, 1, memory_order_relaxed);
  return st;
}

/* getpwnam_r, getpwuid_r, getgrnam_r, getgrgid_r. */
static enum nss_status lookup(const struct query* q, void* result, char* buf, size_t len,
                              int* errnop) {
  struct mapping own;
  int use_own;
  union entry e;
  enum nss_status st;
  struct mapping* m = acquire(&own, &use_own);
  if (m == NULL) return unavailable(errnop);
  st = answer(m, find(&m->idx, q, &e), q->db, &e, result, buf, len, errnop);
  release(m, use_own);
  return st;
}

static atomic_uint* position(enum database db) { return db == PASSWD ? &pw_next : &gr_next; }

/* getpwent_r, getgrent_r: the entry at the database's position, in ID
 * order. A short buffer keeps the position, for glibc's retry with a larger
 * one. */
static enum nss_status next_entry(enum database db, void* result, char* buf, size_t len,
                                  int* errnop) {
  struct mapping own;
  int use_own;
  union entry e;
  enum nss_status st;
  atomic_uint* next = position(db);
  const struct query q = {db, AT, NULL, atomic_load_explicit(next, memory_order_relaxed)};
  struct mapping* m = acquire(&own, &use_own);
  if (m == NULL) return unavailable(errnop);
  st = answer(m, find(&m->idx, &q, &e), db, &e, result, buf, len, errnop);
  if (st == NSS_STATUS_SUCCESS) atomic_store_explicit(next, q.number + 1, memory_order_relaxed);
  release(m, use_own);
  return st;
}

/* ---- Entry points ---- */

EXPORT enum nss_status _nss_trel_getpwnam_r(const char* name, struct passwd* pw, char* buf,
                                            size_t len, int* errnop) {
  const struct query q = {PASSWD, BY_NAME, name, 0};
  return lookup(&q, pw, buf, len, errnop);
}

EXPORT enum nss_status _nss_trel_getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len,
                                            int* errnop) {
  const struct query q = {PASSWD, BY_ID, NULL, (uint32_t)uid};
  return lookup(&q, pw, buf, len, errnop);
}

EXPORT enum nss_status _nss_trel_getgrnam_r(const char* name, struct group* gr, char* buf,
                                            size_t len, int* errnop) {
  const struct query q = {GROUP, BY_NAME, name, 0};
  return lookup(&q, gr, buf, len, errnop);
}

EXPORT enum nss_status _nss_trel_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len,
                                            int* errnop) {
  const struct query q = {GROUP, BY_ID, NULL, (uint32_t)gid};
  return lookup(&q, gr, buf, len, errnop);
}

EXPORT enum nss_status _nss_trel_setpwent(int stayopen) {
  (void)stayopen;
  atomic_store_explicit(&pw_next, 0, memory_order_relaxed);
  return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_trel_endpwent(void) { return _nss_trel_setpwent(0); }

EXPORT enum nss_status _nss_trel_getpwent_r(struct passwd* pw, char* buf, size_t len, int* errnop) {
  return next_entry(PASSWD, pw, buf, len, errnop);
}

EXPORT enum nss_status _nss_trel_setgrent(int stayopen) {
  (void)stayopen;
  atomic_store_explicit(&gr_next, 0, memory_order_relaxed);
  return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_trel_endgrent(void) { return _nss_trel_setgrent(0); }

EXPORT enum nss_status _nss_trel_getgrent_r(struct group* gr, char* buf, size_t len, int* errnop) {
  return next_entry(GROUP, gr, buf, len, errnop);
}

/* Adds `gid` to the caller's list unless it is there, growing the list as
 * glibc's contract says (never past `limit` when it is positive). Returns 0,
 * or -1 when the list could not grow. */
static int add_gid(gid_t gid, long int* start, long int* size, gid_t** groupsp, long int limit) {
  for (long int i = 0; i < *start; ++i) {
    if ((*groupsp)[i] == gid) return 0;
  }
  if (*start == *size) {
    long int grown;
    gid_t* more;
    if (limit > 0 && *size >= limit) return 0; /* full: the rest is dropped */
    grown = *size > 0 ? 2 * *size : 16;
    if (limit > 0 && grown > limit) grown = limit;
    more = realloc(*groupsp, (size_t)grown * sizeof(gid_t));
    if (more == NULL) return -1;
    *groupsp = more;
    *size = grown;
  }
  (*groupsp)[(*start)++] = gid;
  return 0;
}

EXPORT enum nss_status _nss_trel_initgroups_dyn(const char* user, gid_t group, long int* start,
                                                long int* size, gid_t** groupsp, long int limit,
                                                int* errnop) {
  struct mapping own;
  int use_own;
  struct trel_nss_user_view u;
  struct trel_nss_group_view g;
  enum nss_status st = NSS_STATUS_SUCCESS;
  int found;
  struct mapping* m = acquire(&own, &use_own);
  if (m == NULL) return unavailable(errnop);
  found = trel_nss_user_by_name(&m->idx, user, &u);
  for (uint32_t k = 0; found == TREL_NSS_FOUND && k < u.groups_count; ++k) {
    found = trel_nss_user_group(&m->idx, &u, k, &g);
    if (found != TREL_NSS_FOUND || g.gid == (uint32_t)group) continue;
    if (add_gid(g.gid, start, size, groupsp, limit) != 0) {
      *errnop = ENOMEM;
      st = NSS_STATUS_TRYAGAIN;
      break;
    }
  }
  if (found == TREL_NSS_NOTFOUND) {
    st = not_found(errnop);
  } else if (found == TREL_NSS_INVALID) {
    atomic_store_explicit(&m->invalid, 1, memory_order_relaxed);
    st = unavailable(errnop);
  }
  release(m, use_own);
  return st;
}
