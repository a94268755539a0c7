/* The name service module "trel": passwd, group and initgroups answered
 * from the lookup index the daemon writes.
 *
 * It is loaded into every process that looks up a user, sshd and sudo
 * included, so it links only libc, has no constructors, allocates nothing
 * that outlives a call but the mapping of the index (and the caller's group
 * list, which glibc hands over for growing), and never talks to anything.
 *
 * One mapping is shared by the process. Each call checks the file's
 * identity (device, inode, size, mtime) and maps a replaced index before
 * answering; a lock held only within a call keeps the mapping from being
 * unmapped under another thread, and is held across fork so the child gets
 * it unlocked.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pthread.h>
#include <pwd.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nssindex/format.h"
#include "nssindex/reader.h"

#define EXPORT __attribute__((visibility("default")))

#ifndef TREL_NSS_DEFAULT_FILE
#define TREL_NSS_DEFAULT_FILE "/var/lib/trel-ssh/nss.db"
#endif

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;

/* The current mapping and the identity of the file it came from. */
static struct {
  void* base;
  size_t size;
  dev_t dev;
  ino_t ino;
  struct timespec mtime;
  struct trel_nss_index idx;
} cur;

/* Enumeration positions. */
static uint32_t pw_next;
static uint32_t gr_next;

static void before_fork(void) { pthread_mutex_lock(&lock); }
static void after_fork(void) { pthread_mutex_unlock(&lock); }
static void register_fork_handlers(void) { pthread_atfork(before_fork, after_fork, after_fork); }

static const char* index_path(void) {
  /* secure_getenv: setuid programs (sudo) always read the default. */
  const char* p = secure_getenv("TREL_NSS_FILE");
  return p != NULL && p[0] != '\0' ? p : TREL_NSS_DEFAULT_FILE;
}

static void drop_locked(void) {
  if (cur.base != NULL) munmap(cur.base, cur.size);
  memset(&cur, 0, sizeof cur);
}

static int same_file(const struct stat* st) {
  return cur.base != NULL && st->st_dev == cur.dev && st->st_ino == cur.ino &&
         (size_t)st->st_size == cur.size && st->st_mtim.tv_sec == cur.mtime.tv_sec &&
         st->st_mtim.tv_nsec == cur.mtime.tv_nsec;
}

/* Makes `cur` the mapping of the index as it is now. Returns 0, or -1 when
 * there is no usable index. Called with the lock held. */
static int refresh_locked(void) {
  struct stat st;
  const char* path = index_path();
  int fd;
  void* base;
  if (stat(path, &st) != 0) {
    drop_locked();
    return -1;
  }
  if (same_file(&st)) return 0;
  fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    drop_locked();
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      (uint64_t)st.st_size > SIZE_MAX) {
    close(fd);
    drop_locked();
    return -1;
  }
  base = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  drop_locked();
  if (base == MAP_FAILED) return -1;
  cur.base = base;
  cur.size = (size_t)st.st_size;
  cur.dev = st.st_dev;
  cur.ino = st.st_ino;
  cur.mtime = st.st_mtim;
  if (trel_nss_open(&cur.idx, base, cur.size) != 0) {
    /* Keep the identity so a bad file is not mapped again at every call. */
    memset(&cur.idx, 0, sizeof cur.idx);
  }
  return cur.idx.base != NULL ? 0 : -1;
}

static int lock_index(void) {
  pthread_once(&once, register_fork_handlers);
  pthread_mutex_lock(&lock);
  if (refresh_locked() != 0) {
    pthread_mutex_unlock(&lock);
    return -1;
  }
  return 0;
}

static void unlock_index(void) { pthread_mutex_unlock(&lock); }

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

static enum nss_status fill_passwd(const struct trel_nss_user_view* u, struct passwd* pw, char* buf,
                                   size_t len, int* errnop) {
  pw->pw_uid = u->uid;
  pw->pw_gid = u->gid;
  if ((pw->pw_name = put_string(u->name, &buf, &len)) == NULL ||
      (pw->pw_passwd = put_string(TREL_NSS_PASSWORD, &buf, &len)) == NULL ||
      (pw->pw_gecos = put_string(u->gecos, &buf, &len)) == NULL ||
      (pw->pw_dir = put_string(u->home, &buf, &len)) == NULL ||
      (pw->pw_shell = put_string(u->shell, &buf, &len)) == NULL) {
    *errnop = ERANGE;
    return NSS_STATUS_TRYAGAIN;
  }
  return NSS_STATUS_SUCCESS;
}

static enum nss_status fill_group(const struct trel_nss_index* idx,
                                  const struct trel_nss_group_view* g, struct group* gr, char* buf,
                                  size_t len, int* errnop) {
  uintptr_t misalign = (uintptr_t)buf % sizeof(char*);
  size_t pad = misalign ? sizeof(char*) - misalign : 0;
  uint32_t k;
  char** members;
  if (pad > len || ((size_t)g->members_count + 1) > (len - pad) / sizeof(char*)) goto short_buffer;
  members = (char**)(void*)(buf + pad);
  buf += pad + ((size_t)g->members_count + 1) * sizeof(char*);
  len -= pad + ((size_t)g->members_count + 1) * sizeof(char*);
  gr->gr_gid = g->gid;
  gr->gr_mem = members;
  if ((gr->gr_name = put_string(g->name, &buf, &len)) == NULL ||
      (gr->gr_passwd = put_string(TREL_NSS_PASSWORD, &buf, &len)) == NULL) {
    goto short_buffer;
  }
  for (k = 0; k < g->members_count; ++k) {
    const char* name = trel_nss_member_name(idx, g, k);
    if (name == NULL) {
      /* A malformed member list: no answer rather than a wrong one. */
      *errnop = ENOENT;
      return NSS_STATUS_NOTFOUND;
    }
    if ((members[k] = put_string(name, &buf, &len)) == NULL) goto short_buffer;
  }
  members[g->members_count] = NULL;
  return NSS_STATUS_SUCCESS;
short_buffer:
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

EXPORT enum nss_status _nss_trel_getpwnam_r(const char* name, struct passwd* pw, char* buf,
                                            size_t len, int* errnop) {
  struct trel_nss_user_view u;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  if (trel_nss_user_by_name(&cur.idx, name, &u) != 0) {
    st = not_found(errnop);
  } else {
    st = fill_passwd(&u, pw, buf, len, errnop);
  }
  unlock_index();
  return st;
}

EXPORT enum nss_status _nss_trel_getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len,
                                            int* errnop) {
  struct trel_nss_user_view u;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  if (trel_nss_user_by_uid(&cur.idx, (uint32_t)uid, &u) != 0) {
    st = not_found(errnop);
  } else {
    st = fill_passwd(&u, pw, buf, len, errnop);
  }
  unlock_index();
  return st;
}

EXPORT enum nss_status _nss_trel_setpwent(int stayopen) {
  (void)stayopen;
  pthread_mutex_lock(&lock);
  pw_next = 0;
  pthread_mutex_unlock(&lock);
  return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_trel_endpwent(void) { return _nss_trel_setpwent(0); }

EXPORT enum nss_status _nss_trel_getpwent_r(struct passwd* pw, char* buf, size_t len, int* errnop) {
  struct trel_nss_user_view u;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  for (;;) {
    if (pw_next >= cur.idx.user_count) {
      st = not_found(errnop);
      break;
    }
    if (trel_nss_user_at(&cur.idx, pw_next, &u) != 0) {
      ++pw_next; /* a malformed entry is skipped */
      continue;
    }
    st = fill_passwd(&u, pw, buf, len, errnop);
    if (st == NSS_STATUS_SUCCESS) ++pw_next; /* a short buffer retries the same entry */
    break;
  }
  unlock_index();
  return st;
}

EXPORT enum nss_status _nss_trel_getgrnam_r(const char* name, struct group* gr, char* buf,
                                            size_t len, int* errnop) {
  struct trel_nss_group_view g;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  if (trel_nss_group_by_name(&cur.idx, name, &g) != 0) {
    st = not_found(errnop);
  } else {
    st = fill_group(&cur.idx, &g, gr, buf, len, errnop);
  }
  unlock_index();
  return st;
}

EXPORT enum nss_status _nss_trel_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len,
                                            int* errnop) {
  struct trel_nss_group_view g;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  if (trel_nss_group_by_gid(&cur.idx, (uint32_t)gid, &g) != 0) {
    st = not_found(errnop);
  } else {
    st = fill_group(&cur.idx, &g, gr, buf, len, errnop);
  }
  unlock_index();
  return st;
}

EXPORT enum nss_status _nss_trel_setgrent(int stayopen) {
  (void)stayopen;
  pthread_mutex_lock(&lock);
  gr_next = 0;
  pthread_mutex_unlock(&lock);
  return NSS_STATUS_SUCCESS;
}

EXPORT enum nss_status _nss_trel_endgrent(void) { return _nss_trel_setgrent(0); }

EXPORT enum nss_status _nss_trel_getgrent_r(struct group* gr, char* buf, size_t len, int* errnop) {
  struct trel_nss_group_view g;
  enum nss_status st;
  if (lock_index() != 0) return unavailable(errnop);
  for (;;) {
    if (gr_next >= cur.idx.group_count) {
      st = not_found(errnop);
      break;
    }
    if (trel_nss_group_at(&cur.idx, gr_next, &g) != 0) {
      ++gr_next;
      continue;
    }
    st = fill_group(&cur.idx, &g, gr, buf, len, errnop);
    if (st == NSS_STATUS_NOTFOUND) {
      ++gr_next;
      continue;
    }
    if (st == NSS_STATUS_SUCCESS) ++gr_next;
    break;
  }
  unlock_index();
  return st;
}

/* Adds `gid` to the caller's list unless it is there, growing the list as
 * glibc's contract says (never past `limit` when it is positive). Returns 0,
 * or -1 when the list could not grow. */
static int add_gid(gid_t gid, long int* start, long int* size, gid_t** groupsp, long int limit) {
  long int i;
  for (i = 0; i < *start; ++i) {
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
  struct trel_nss_user_view u;
  struct trel_nss_group_view g;
  enum nss_status st = NSS_STATUS_SUCCESS;
  uint32_t k;
  if (lock_index() != 0) return unavailable(errnop);
  if (trel_nss_user_by_name(&cur.idx, user, &u) != 0) {
    unlock_index();
    return not_found(errnop);
  }
  for (k = 0; k < u.groups_count; ++k) {
    if (trel_nss_user_group(&cur.idx, &u, k, &g) != 0) continue;
    if (g.gid == (uint32_t)group) continue;
    if (add_gid(g.gid, start, size, groupsp, limit) != 0) {
      *errnop = ENOMEM;
      st = NSS_STATUS_TRYAGAIN;
      break;
    }
  }
  unlock_index();
  return st;
}
