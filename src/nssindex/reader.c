/*
 * Turns the raw bytes of an index into checked views of its users and groups. trel_nss_open copies
 * the region offsets and counts from the header into the caller's struct, and all the other
 * functions work from that copy, so it must have succeeded before they find anything. A lookup by
 * key hashes the key, probes one table for a position, then reads the record there through the
 * same by-position functions that enumeration uses, so both paths apply the same checks. Runs of
 * members and supplementary groups are followed one slot at a time, and each slot is checked as it
 * is used.
 */
#include "nssindex/reader.h"

#include <endian.h>
#include <stddef.h>
#include <string.h>

#include "nssindex/format.h"

/* These sizes are the strides and offsets used on the file's bytes, so padding or a changed field
   would shift what is read. The header's fixed fields take 56 bytes and its nine regions 8 each:
   56 + 72 = 128. */
_Static_assert(sizeof(struct trel_nss_header) == 128, "header layout");
_Static_assert(offsetof(struct trel_nss_header, replaced) % 4 == 0, "replaced is a word");
_Static_assert(sizeof(struct trel_nss_user) == 32, "user record layout");
_Static_assert(sizeof(struct trel_nss_group) == 16, "group record layout");

/* Fields are read through memcpy: the bytes may hold anything. */
static uint32_t ld32(const unsigned char* p) {
  uint32_t v;
  /* The copy avoids a misaligned or wrongly typed access through a cast pointer; the conversion
     after it does nothing on a little-endian machine. */
  memcpy(&v, p, sizeof v);
  return le32toh(v);
}

static uint64_t ld64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return le64toh(v);
}

/* Checks one region of `count` entries of `width` bytes. */
static int region(const unsigned char* base, size_t size, size_t field, uint64_t width,
                  uint32_t* off, uint32_t* count) {
  *off = ld32(base + field);
  *count = ld32(base + field + 4);
  /* This applies to an empty region too: with a count of 0 its offset must still be a multiple of
     4 and not point into the header. */
  if (*off % 4 != 0 || *off < sizeof(struct trel_nss_header)) return -1;
  /* 32-bit counts times small widths cannot overflow 64 bits. */
  if ((uint64_t)*off + (uint64_t)*count * width > size) return -1;
  /* For example, 124 user records at offset 128 end at 128 + 124 * 32 = 4096, which a 4096-byte
     file just holds; 125 are refused. */
  return 0;
}

/* A hash table's region: buckets of 4 bytes. */
static int table(const unsigned char* base, size_t size, size_t field, uint32_t* off,
                 uint32_t* buckets) {
  return region(base, size, field, 4, off, buckets);
}

#define HEADER_FIELD(f) offsetof(struct trel_nss_header, f)

/* Every failure leaves idx->base NULL, which the lookups test first, so an index that failed to
   open answers "not found". */
int trel_nss_open(struct trel_nss_index* idx, const void* data, size_t size) {
  const unsigned char* b = (const unsigned char*)data;
  memset(idx, 0, sizeof *idx);
  /* The size comes before any field is read, as the checks below assume a whole header is there. */
  if (data == NULL || size < sizeof(struct trel_nss_header)) return -1;
  /* trel_nss_replaced loads a word of the header atomically in place, which needs the alignment;
     the other reads go through memcpy. */
  if ((uintptr_t)data % 4 != 0) return -1;
  if (memcmp(b, TREL_NSS_MAGIC, TREL_NSS_MAGIC_SIZE) != 0) return -1;
  if (ld32(b + HEADER_FIELD(version)) != TREL_NSS_VERSION) return -1;
  if (ld32(b + HEADER_FIELD(header_size)) != sizeof(struct trel_nss_header)) return -1;
  /* The size must match exactly, so both a shortened and a lengthened file are refused. */
  if (ld64(b + HEADER_FIELD(file_size)) != (uint64_t)size) return -1;
  idx->min_uid = ld32(b + HEADER_FIELD(min_uid));
  idx->min_gid = ld32(b + HEADER_FIELD(min_gid));
  /* Records are compared with these minimums, so a minimum of 0 would let a record with ID 0 pass. */
  if (idx->min_uid == 0 || idx->min_gid == 0) return -1;
  idx->not_after = ld64(b + HEADER_FIELD(not_after));
  idx->hash_seed = ld64(b + HEADER_FIELD(hash_seed));
  if (region(b, size, HEADER_FIELD(users), sizeof(struct trel_nss_user), &idx->users_off,
             &idx->user_count) != 0 ||
      region(b, size, HEADER_FIELD(groups), sizeof(struct trel_nss_group), &idx->groups_off,
             &idx->group_count) != 0 ||
      region(b, size, HEADER_FIELD(members), 4, &idx->members_off, &idx->member_count) != 0 ||
      region(b, size, HEADER_FIELD(user_groups), 4, &idx->user_groups_off,
             &idx->user_group_count) != 0 ||
      region(b, size, HEADER_FIELD(strings), 1, &idx->strings_off, &idx->strings_size) != 0 ||
      table(b, size, HEADER_FIELD(user_name_hash), &idx->user_name_hash_off,
            &idx->user_name_buckets) != 0 ||
      table(b, size, HEADER_FIELD(user_id_hash), &idx->user_id_hash_off,
            &idx->user_id_buckets) != 0 ||
      table(b, size, HEADER_FIELD(group_name_hash), &idx->group_name_hash_off,
            &idx->group_name_buckets) != 0 ||
      table(b, size, HEADER_FIELD(group_id_hash), &idx->group_id_hash_off,
            &idx->group_id_buckets) != 0) {
    memset(idx, 0, sizeof *idx);
    return -1;
  }
  /* Set last, once all nine regions are known to fit, since a non-NULL base is what marks the
     index as usable. */
  idx->base = b;
  idx->size = size;
  return 0;
}

/* The string at `off` when it ends inside the area. Each string is checked
 * as it is read rather than the area's last byte at open, which would be
 * one more page for every process to fault in. */
static const char* string_at(const struct trel_nss_index* idx, uint32_t off) {
  const unsigned char* s;
  /* Must come before the subtraction below, which would wrap for an offset past the area's end. */
  if (off >= idx->strings_size) return NULL;
  s = idx->base + idx->strings_off + off;
  return memchr(s, '\0', idx->strings_size - off) != NULL ? (const char*)s : NULL;
}

/* Whether a run lies within a region of `total` entries. The sum is made in 64 bits: a first of
   0xffffffff with a count of 2 would wrap to 1 in 32 bits and pass. An empty run may start right
   at the end. */
static int run_ok(uint32_t first, uint32_t count, uint32_t total) {
  return (uint64_t)first + count <= total;
}

/* The caller must have checked i against user_count. The index is widened before the
   multiplication; record 3 starts 96 bytes into the region. */
static const unsigned char* user_record(const struct trel_nss_index* idx, uint32_t i) {
  return idx->base + idx->users_off + (size_t)i * sizeof(struct trel_nss_user);
}

static const unsigned char* group_record(const struct trel_nss_index* idx, uint32_t i) {
  return idx->base + idx->groups_off + (size_t)i * sizeof(struct trel_nss_group);
}

/* Fills `*out` before judging it, so its contents count only when TREL_NSS_FOUND is returned. */
int trel_nss_user_at(const struct trel_nss_index* idx, uint32_t i, struct trel_nss_user_view* out) {
  const unsigned char* r;
  if (idx->base == NULL || i >= idx->user_count) return TREL_NSS_NOTFOUND;
  r = user_record(idx, i);
  out->uid = ld32(r + offsetof(struct trel_nss_user, uid));
  out->gid = ld32(r + offsetof(struct trel_nss_user, gid));
  out->name = string_at(idx, ld32(r + offsetof(struct trel_nss_user, name)));
  out->gecos = string_at(idx, ld32(r + offsetof(struct trel_nss_user, gecos)));
  out->home = string_at(idx, ld32(r + offsetof(struct trel_nss_user, home)));
  out->shell = string_at(idx, ld32(r + offsetof(struct trel_nss_user, shell)));
  out->groups_first = ld32(r + offsetof(struct trel_nss_user, groups_first));
  out->groups_count = ld32(r + offsetof(struct trel_nss_user, groups_count));
  /* The primary gid is held to the minimum as well, so an allowed uid cannot bring in a gid below
     it. */
  if (out->uid < idx->min_uid || out->gid < idx->min_gid) return TREL_NSS_INVALID;
  if (out->name == NULL || out->gecos == NULL || out->home == NULL || out->shell == NULL) {
    return TREL_NSS_INVALID;
  }
  /* Only the run's bounds are checked here; the group indexes inside it are checked by
     trel_nss_user_group as each is followed. */
  if (!run_ok(out->groups_first, out->groups_count, idx->user_group_count)) {
    return TREL_NSS_INVALID;
  }
  return TREL_NSS_FOUND;
}

int trel_nss_group_at(const struct trel_nss_index* idx, uint32_t i,
                      struct trel_nss_group_view* out) {
  const unsigned char* r;
  if (idx->base == NULL || i >= idx->group_count) return TREL_NSS_NOTFOUND;
  r = group_record(idx, i);
  out->gid = ld32(r + offsetof(struct trel_nss_group, gid));
  out->name = string_at(idx, ld32(r + offsetof(struct trel_nss_group, name)));
  out->members_first = ld32(r + offsetof(struct trel_nss_group, members_first));
  out->members_count = ld32(r + offsetof(struct trel_nss_group, members_count));
  /* The gid and name are checked here, but the members' own records are not read until
     trel_nss_member_name asks for them. */
  if (out->gid < idx->min_gid || out->name == NULL) return TREL_NSS_INVALID;
  if (!run_ok(out->members_first, out->members_count, idx->member_count)) {
    return TREL_NSS_INVALID;
  }
  return TREL_NSS_FOUND;
}

/* Whether the string at `off` of the area is `key` (`len` bytes), read in
 * place: only the bytes compared are touched. */
static int string_is(const struct trel_nss_index* idx, uint32_t off, const char* key,
                     size_t len) {
  /* The compare needs len + 1 bytes. With 4 bytes left in the area, a 3-byte key fits and a 4-byte
     one cannot match. */
  if (off >= idx->strings_size || idx->strings_size - off <= len) return 0;
  /* Including the NUL makes the lengths agree too: "bob" does not match a stored "bobby". */
  return memcmp(idx->base + idx->strings_off + off, key, len + 1) == 0;
}

/* What a probe asks of the entry a matching bucket names: whether its key
 * is the one sought. */
struct probe {
  const struct trel_nss_index* idx;
  uint32_t table_off, buckets;
  uint32_t entries;  /* the entries the buckets may name */
  /* Together with key_field, this lets one search serve both users and groups, by name or by ID. */
  const unsigned char* (*record)(const struct trel_nss_index*, uint32_t);
  size_t key_field; /* offset of the key in a record */
  /* Non-zero: the key field is a string offset, compared with name and len. Zero: it is an ID,
     compared with id. */
  int by_name;
  const char* name;
  size_t len;
  uint32_t id;
};

/* The position of the entry whose key is the probe's: 0 and `*pos` set,
 * TREL_NSS_NOTFOUND, or TREL_NSS_INVALID when a bucket names no entry. The
 * search visits each bucket at most once, whatever the table holds. */
static int find(const struct probe* p, uint64_t hash, uint32_t* pos) {
  /* The tag comes from the hash's top 4 bits and the starting bucket from its low 32, so keys that
     share a bucket can still differ in tag. */
  const uint32_t tag = trel_nss_tag_of(hash);
  uint32_t b, n;
  if (p->idx->base == NULL || p->buckets == 0) return TREL_NSS_NOTFOUND;
  /* Scales the low half of the hash to the table: with 7 buckets, a low half of 0x80000000 starts
     at bucket 3. */
  b = trel_nss_bucket_of(hash, p->buckets);
  /* Counting the visits ends the search even when no bucket is empty. */
  for (n = 0; n < p->buckets; ++n, b = b + 1 == p->buckets ? 0 : b + 1) {
    const uint32_t word = ld32(p->idx->base + p->table_off + (size_t)b * 4);
    const uint32_t entry = word & TREL_NSS_BUCKET_INDEX_MASK;
    const unsigned char* r;
    uint32_t key;
    /* Must precede the tag test: for a key whose tag is 0, an empty bucket would otherwise match
       and be reported as invalid. */
    if (word == 0) return TREL_NSS_NOTFOUND;
    if (word >> TREL_NSS_BUCKET_INDEX_BITS != tag) continue;
    /* The stored position is one too high, so 0 here would wrap below. A word of 0x30000005 has
       tag 3 and names position 4. */
    if (entry == 0 || entry > p->entries) return TREL_NSS_INVALID;
    r = p->record(p->idx, entry - 1);
    key = ld32(r + p->key_field);
    if (p->by_name ? string_is(p->idx, key, p->name, p->len) : key == p->id) {
      *pos = entry - 1;
      return TREL_NSS_FOUND;
    }
  }
  return TREL_NSS_NOTFOUND;
}

int trel_nss_user_by_name(const struct trel_nss_index* idx, const char* name,
                          struct trel_nss_user_view* out) {
  struct probe p;
  uint32_t pos;
  int rc;
  if (idx->base == NULL || name == NULL) return TREL_NSS_NOTFOUND;
  /* The values follow the order of struct probe's fields. The length is measured once and serves
     both the hash and the compare. */
  p = (struct probe){idx, idx->user_name_hash_off, idx->user_name_buckets, idx->user_count,
                     user_record, offsetof(struct trel_nss_user, name), 1, name, strlen(name),
                     0};
  rc = find(&p, trel_nss_hash(idx->hash_seed, name, p.len), &pos);
  /* find has matched only the key; reading the record again by position applies the minimums,
     string and run checks. */
  return rc == TREL_NSS_FOUND ? trel_nss_user_at(idx, pos, out) : rc;
}

int trel_nss_user_by_uid(const struct trel_nss_index* idx, uint32_t uid,
                         struct trel_nss_user_view* out) {
  struct probe p;
  uint32_t pos;
  int rc;
  if (idx->base == NULL) return TREL_NSS_NOTFOUND;
  p = (struct probe){idx,         idx->user_id_hash_off,
                     idx->user_id_buckets, idx->user_count,
                     user_record, offsetof(struct trel_nss_user, uid),
                     0,           NULL,
                     0,           uid};
  /* The uid is not compared with the minimum beforehand: if a record did hold 0, the search would
     find it and trel_nss_user_at would then return TREL_NSS_INVALID. */
  rc = find(&p, trel_nss_hash_id(idx->hash_seed, uid), &pos);
  return rc == TREL_NSS_FOUND ? trel_nss_user_at(idx, pos, out) : rc;
}

int trel_nss_group_by_name(const struct trel_nss_index* idx, const char* name,
                           struct trel_nss_group_view* out) {
  struct probe p;
  uint32_t pos;
  int rc;
  if (idx->base == NULL || name == NULL) return TREL_NSS_NOTFOUND;
  p = (struct probe){idx, idx->group_name_hash_off, idx->group_name_buckets, idx->group_count,
                     group_record, offsetof(struct trel_nss_group, name), 1, name, strlen(name),
                     0};
  rc = find(&p, trel_nss_hash(idx->hash_seed, name, p.len), &pos);
  /* A result other than TREL_NSS_FOUND is passed on as it is, with `*out` untouched. */
  return rc == TREL_NSS_FOUND ? trel_nss_group_at(idx, pos, out) : rc;
}

int trel_nss_group_by_gid(const struct trel_nss_index* idx, uint32_t gid,
                          struct trel_nss_group_view* out) {
  struct probe p;
  uint32_t pos;
  int rc;
  if (idx->base == NULL) return TREL_NSS_NOTFOUND;
  p = (struct probe){idx,          idx->group_id_hash_off,
                     idx->group_id_buckets, idx->group_count,
                     group_record, offsetof(struct trel_nss_group, gid),
                     0,            NULL,
                     0,            gid};
  rc = find(&p, trel_nss_hash_id(idx->hash_seed, gid), &pos);
  return rc == TREL_NSS_FOUND ? trel_nss_group_at(idx, pos, out) : rc;
}

/* The entry position stored at slot `i` of a region of indexes. */
static uint32_t slot(const struct trel_nss_index* idx, uint32_t region_off, uint32_t i) {
  /* Does no check of its own: callers first prove with run_ok that the slot lies in the region. */
  return ld32(idx->base + region_off + (size_t)i * 4);
}

const char* trel_nss_member_name(const struct trel_nss_index* idx,
                                 const struct trel_nss_group_view* group, uint32_t k) {
  struct trel_nss_user_view user;
  /* The run is checked again because the view comes from the caller. k + 1 cannot wrap, as k is
     below a 32-bit count. With first 10 and 12 members in the region, k = 1 passes and k = 2 does
     not. An unopened index has no members and stops here too. */
  if (k >= group->members_count || !run_ok(group->members_first, k + 1, idx->member_count)) {
    return NULL;
  }
  /* The slot's value is still unchecked; one past the last user gives TREL_NSS_NOTFOUND, and so
     NULL. */
  if (trel_nss_user_at(idx, slot(idx, idx->members_off, group->members_first + k), &user) !=
      TREL_NSS_FOUND) {
    return NULL;
  }
  /* The name points into the index's bytes, not into the local view, so it lasts as long as they
     stay mapped. */
  return user.name;
}

int trel_nss_user_group(const struct trel_nss_index* idx, const struct trel_nss_user_view* user,
                        uint32_t k, struct trel_nss_group_view* out) {
  int rc;
  if (k >= user->groups_count || !run_ok(user->groups_first, k + 1, idx->user_group_count)) {
    return TREL_NSS_INVALID;
  }
  rc = trel_nss_group_at(idx, slot(idx, idx->user_groups_off, user->groups_first + k), out);
  /* A slot naming a group past the last is damage to the index, not the end of an enumeration, so
     it must not look like "not found". */
  return rc == TREL_NSS_NOTFOUND ? TREL_NSS_INVALID : rc;
}

/* Goes by position and along each run, without probing the hash tables, so its result says nothing
   about the buckets. An index with no records passes. */
int trel_nss_check_all(const struct trel_nss_index* idx) {
  struct trel_nss_user_view u;
  struct trel_nss_group_view g;
  uint32_t i, k;
  if (idx->base == NULL) return TREL_NSS_INVALID;
  for (i = 0; i < idx->user_count; ++i) {
    if (trel_nss_user_at(idx, i, &u) != TREL_NSS_FOUND) return TREL_NSS_INVALID;
    for (k = 0; k < u.groups_count; ++k) {
      if (trel_nss_user_group(idx, &u, k, &g) != TREL_NSS_FOUND) return TREL_NSS_INVALID;
    }
  }
  for (i = 0; i < idx->group_count; ++i) {
    if (trel_nss_group_at(idx, i, &g) != TREL_NSS_FOUND) return TREL_NSS_INVALID;
    for (k = 0; k < g.members_count; ++k) {
      if (trel_nss_member_name(idx, &g, k) == NULL) return TREL_NSS_INVALID;
    }
  }
  return TREL_NSS_FOUND;
}
