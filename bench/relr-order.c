/* SPDX-License-Identifier: MIT */
/*
 * relr-order [-n] PROGRAM MAP
 *
 * Prints, one a line, a name for each input section of .data.rel.ro and
 * .data that holds relative relocations, in an order that makes applying
 * PROGRAM's packed relocations (SHT_RELR) cheap, for lld's
 * --symbol-ordering-file. MAP is the map lld wrote for that link (-Map).
 *
 * A packed relocation is an address, or a bitmap of the 63 words after the
 * last: the linker starts a new address only past a window with no
 * relocation in it, and glibc's start-up walks each bitmap a bit at a time up
 * to its highest set bit. So a clear bit below a window's last relocation
 * costs a step, and the order of the data decides how many there are: a gap
 * inside an object costs nothing where it falls at the top of a window or
 * fills one. .data.rel.ro's sections without relocations are placed too, as
 * gaps that may fill a window: all of .data.rel.ro is touched at start-up
 * anyway, unlike .data, whose other sections keep the places the rest of the
 * list gives them, after these.
 *
 * The order is searched for by simulated annealing, from an order by name
 * and with a fixed seed: it depends on the sections alone, not on the layout
 * they were read from. Prints on standard error what decoding costs in the
 * layout read and in the one printed, in instructions of glibc's loop (2.36
 * and 2.41, x86-64). -n prints the names only, by name, unsearched.
 * Exits 1 on error.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef SHT_RELR
#define SHT_RELR 19
#endif

/* glibc's loop: an address, a bitmap, and each set and each clear bit below its top. */
enum { cost_address = 9, cost_bitmap = 11, cost_set = 6, cost_clear = 5 };
enum { word = 8, bits = 63, window = bits * word };

static void fail(const char *what)
{
    fprintf(stderr, "relr-order: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void failx(const char *file, const char *what)
{
    fprintf(stderr, "relr-order: %s: %s\n", file, what);
    exit(1);
}

/* Room for one more of n elements of size `size` in *p. */
static void *room(void *p, size_t *cap, size_t n, size_t size)
{
    if (n < *cap)
        return p;
    *cap = *cap ? *cap * 2 : 64;
    p = realloc(p, *cap * size);
    if (p == NULL)
        fail("realloc");
    return p;
}

struct out {
    char name[64];
    uint64_t vma;
    int ordered;  /* its sections are ordered here */
    int follows;  /* lies after the one before, so moves with the end of .data.rel.ro */
    uint64_t end; /* where its last input section ends, as read */
};

struct sec {
    uint64_t vma, size, align;
    int out;
    int nrel;
    uint64_t *rel;   /* offsets of its relocations */
    const char *sym; /* the name that places it, or NULL */
    long next;       /* the next section that shares its name, which lld puts after it, or -1 */
    int follows;     /* it is one such, placed with the first */
};

struct sym {
    const char *name;
    uint64_t value;
    int sized; /* a label of no size may mark where the next section starts */
};

static const char *program, *map_path;
static unsigned char *image;
static size_t image_size;
static uint64_t *relocs;
static size_t nreloc;
static struct sym *syms;
static size_t nsym;
static struct out *outs;
static size_t nout;
static struct sec *secs;
static size_t nsec;

static void add_reloc(uint64_t r, size_t *cap)
{
    relocs = room(relocs, cap, nreloc, sizeof *relocs);
    relocs[nreloc++] = r;
}

/* The relocated addresses, and the symbols that may name a section. */
static void load_program(void)
{
    FILE *f = fopen(program, "rb");
    if (f == NULL)
        fail(program);
    size_t cap = 0, n;
    do {
        image = room(image, &cap, image_size + 65536, 1);
        n = fread(image + image_size, 1, cap - image_size, f);
        image_size += n;
    } while (n > 0);
    if (ferror(f))
        fail(program);
    fclose(f);
    const Elf64_Ehdr *eh = (const Elf64_Ehdr *)image;
    if (image_size < sizeof *eh || memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_ident[EI_DATA] != ELFDATA2LSB ||
        eh->e_shoff + (uint64_t)eh->e_shnum * sizeof(Elf64_Shdr) > image_size)
        failx(program, "not a little-endian ELF64 file");
    const Elf64_Shdr *sh = (const Elf64_Shdr *)(image + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++)
        if (sh[i].sh_type != SHT_NOBITS && sh[i].sh_offset + sh[i].sh_size > image_size)
            failx(program, "a section lies beyond the end of the file");
    size_t rcap = 0;
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type == SHT_RELR) {
            const uint64_t *e = (const uint64_t *)(image + sh[i].sh_offset);
            uint64_t where = 0;
            for (size_t k = 0; k < sh[i].sh_size / word; k++) {
                if ((e[k] & 1) == 0) {
                    add_reloc(e[k], &rcap);
                    where = e[k] + word;
                    continue;
                }
                for (int b = 1; b < 64; b++)
                    if (e[k] >> b & 1)
                        add_reloc(where + (uint64_t)(b - 1) * word, &rcap);
                where += window;
            }
        }
        if (sh[i].sh_type == SHT_SYMTAB && sh[i].sh_link < eh->e_shnum) {
            const Elf64_Sym *s = (const Elf64_Sym *)(image + sh[i].sh_offset);
            const char *str = (const char *)(image + sh[sh[i].sh_link].sh_offset);
            uint64_t strsize = sh[sh[i].sh_link].sh_size;
            size_t count = sh[i].sh_size / sizeof *s;
            syms = calloc(count, sizeof *syms);
            if (syms == NULL)
                fail("calloc");
            /* What an object file defines and names, as lld reads the list. */
            for (size_t k = 0; k < count; k++) {
                int type = ELF64_ST_TYPE(s[k].st_info);
                if (s[k].st_name < strsize && s[k].st_shndx != SHN_UNDEF &&
                    s[k].st_shndx < SHN_LORESERVE && (type == STT_OBJECT || type == STT_FUNC))
                    syms[nsym++] =
                        (struct sym){str + s[k].st_name, s[k].st_value, s[k].st_size > 0};
            }
        }
    }
    if (nreloc == 0)
        failx(program, "has no packed relocations (SHT_RELR)");
    if (nsym == 0)
        failx(program, "has no symbols");
}

/* lld's map: VMA LMA SIZE ALIGN, then the name of an output section, of an
 * input section indented by 8 more, of a symbol by 16. */
static void load_map(void)
{
    FILE *f = fopen(map_path, "r");
    if (f == NULL)
        fail(map_path);
    char line[8192];
    size_t ocap = 0, scap = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        unsigned long long vma, lma, size, align;
        int at = 0;
        if (sscanf(line, "%llx %llx %llx %llu %n", &vma, &lma, &size, &align, &at) != 4 || at == 0)
            continue;
        line[strcspn(line, "\n")] = '\0';
        const char *name = line + at;
        int indent = 0; /* sscanf took the spaces before the name */
        while (name - indent > line && name[-indent - 1] == ' ')
            indent++;
        if (indent == 1) {
            outs = room(outs, &ocap, nout, sizeof *outs);
            struct out *o = &outs[nout++];
            memset(o, 0, sizeof *o);
            snprintf(o->name, sizeof o->name, "%s", name);
            o->vma = vma;
            o->ordered = strcmp(name, ".data.rel.ro") == 0 || strcmp(name, ".data") == 0;
        } else if (indent == 9 && nout > 0 && size > 0 && outs[nout - 1].vma != 0 &&
                   strcmp(outs[nout - 1].name, ".tbss") != 0) {
            /* .tbss takes no addresses: what follows it overlaps it. */
            secs = room(secs, &scap, nsec, sizeof *secs);
            secs[nsec++] =
                (struct sec){vma, size, align ? align : 1, (int)nout - 1, 0, NULL, NULL, -1, 0};
        }
    }
    if (ferror(f))
        fail(map_path);
    fclose(f);
    if (nsec == 0)
        failx(map_path, "not a map that lld wrote: no input sections");
    /* The rest of RELRO, up to its padding, lies after .data.rel.ro. */
    for (size_t i = 1; i < nout; i++)
        outs[i].follows = strcmp(outs[i].name, ".relro_padding") != 0 && outs[i].vma != 0 &&
                          (outs[i - 1].follows || strcmp(outs[i - 1].name, ".data.rel.ro") == 0);
}

static int by_address(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return (x > y) - (x < y);
}

static int sec_by_address(const void *a, const void *b)
{
    const struct sec *x = a, *y = b;
    return (x->vma > y->vma) - (x->vma < y->vma);
}

static int sym_by_name(const void *a, const void *b)
{
    return strcmp(((const struct sym *)a)->name, ((const struct sym *)b)->name);
}

/* The section holding address a, or -1. */
static long holder(uint64_t a)
{
    size_t lo = 0, hi = nsec;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (secs[mid].vma <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0 || a >= secs[lo - 1].vma + secs[lo - 1].size)
        return -1;
    return (long)lo - 1;
}

/* Each relocation to its section, and a name to each section of
 * .data.rel.ro and .data. lld gives a name's place to every section that
 * defines it, so the name is the first of: one that no other section
 * defines; one that no other section of the same output section defines;
 * one that all the sections of an output section that have no name yet
 * define, which then lie together, as they came in; a label of no size. */
static void assign(void)
{
    qsort(secs, nsec, sizeof *secs, sec_by_address);
    qsort(relocs, nreloc, sizeof *relocs, by_address);
    for (size_t i = 0; i < nreloc; i++) {
        long k = holder(relocs[i]);
        if (k < 0)
            continue;
        if (secs[k].rel == NULL) {
            secs[k].rel = malloc((secs[k].size / word + 1) * sizeof *secs[k].rel);
            if (secs[k].rel == NULL)
                fail("malloc");
        }
        secs[k].rel[secs[k].nrel++] = relocs[i] - secs[k].vma;
    }
    qsort(syms, nsym, sizeof *syms, sym_by_name);
    long *held = malloc(nsym * sizeof *held);
    if (held == NULL)
        fail("malloc");
    for (int pass = 0; pass < 4; pass++)
        for (size_t i = 0, j; i < nsym; i = j) {
            for (j = i; j < nsym && strcmp(syms[j].name, syms[i].name) == 0;)
                j++;
            for (size_t a = i; a < j; a++) {
                long k = holder(syms[a].value);
                if (k < 0 || !outs[secs[k].out].ordered || secs[k].sym != NULL ||
                    syms[a].sized != (pass < 3))
                    continue;
                /* The other sections that define it: anywhere, or here. */
                size_t n = 0;
                int named = 0;
                for (size_t b = i; b < j; b++) {
                    long h = holder(syms[b].value);
                    if (h == k || (pass > 0 && (h < 0 || secs[h].out != secs[k].out)))
                        continue;
                    named |= secs[h].sym != NULL;
                    held[n++] = h;
                }
                int lowest = 1;
                for (size_t m = 0; m < n; m++)
                    lowest &= held[m] > k;
                if (n > 0 && (pass != 2 || named || !lowest))
                    continue;
                secs[k].sym = syms[a].name;
                /* Those follow, by address: lld keeps their order. */
                for (size_t m = 0; m < n; m++) {
                    long h = held[m], last = k;
                    if (secs[h].sym != NULL)
                        continue;
                    while (secs[last].next >= 0 && secs[last].next < h)
                        last = secs[last].next;
                    secs[h].sym = syms[a].name;
                    secs[h].follows = 1;
                    secs[h].next = secs[last].next;
                    secs[last].next = h;
                }
            }
        }
    free(held);
}

/* The encoder's state, and the cost so far with the open bitmap closed. */
struct enc {
    long cost;
    int open;     /* an address has been written */
    uint64_t win; /* where the open bitmap's window starts */
    int top;      /* its highest set bit, -1 while it has none */
};

static void feed(struct enc *e, uint64_t r)
{
    if (e->open) {
        uint64_t d = r - e->win;
        if (d >= window && d < 2 * window && e->top >= 0) {
            e->win += window;
            e->top = -1;
            d -= window;
        }
        if (d < window) {
            int b = (int)(d / word);
            if (e->top < 0)
                e->cost += cost_bitmap;
            e->cost += cost_set + (long)cost_clear * (b - e->top - 1);
            e->top = b;
            return;
        }
    }
    e->cost += cost_address;
    e->open = 1;
    e->win = r + word;
    e->top = -1;
}

/* The sections ordered, grouped by output section, and those after them
 * there or holding relocations elsewhere, as they lie. */
static size_t *order, norder, *rest, nrest;

static uint64_t align_up(uint64_t a, uint64_t al)
{
    return (a + al - 1) / al * al;
}

static void feed_section(struct enc *e, const struct sec *s, uint64_t at)
{
    for (int i = 0; i < s->nrel; i++)
        feed(e, at + s->rel[i]);
}

/* Where placing the sections stands before the m-th of `order`. */
struct mark {
    struct enc e;
    size_t o, f; /* the output section, the next of `rest` */
    uint64_t a, shift;
};
static struct mark *marks, *trial;

/* What decoding costs with the sections in `order`, from the m-th on, the
 * state before it being *at; notes in save[] the state before each after. */
static long cost(size_t m, const struct mark *at, struct mark *save)
{
    struct enc e = at->e;
    size_t f = at->f;
    uint64_t a = at->a, shift = at->shift;
    for (size_t o = at->o; o < nout; o++) {
        if (!outs[o].ordered) {
            uint64_t d = outs[o].follows ? shift : 0;
            for (; f < nrest && secs[rest[f]].out == (int)o; f++)
                feed_section(&e, &secs[rest[f]], secs[rest[f]].vma + d);
            continue;
        }
        if (o != at->o || m == 0)
            a = outs[o].vma;
        for (; m < norder && secs[order[m]].out == (int)o; m++) {
            save[m] = (struct mark){e, o, f, a, shift};
            for (long x = (long)order[m]; x >= 0; x = secs[x].next) {
                a = align_up(a, secs[x].align);
                feed_section(&e, &secs[x], a);
                a += secs[x].size;
            }
        }
        for (; f < nrest && secs[rest[f]].out == (int)o; f++) {
            a = align_up(a, secs[rest[f]].align);
            feed_section(&e, &secs[rest[f]], a);
            a += secs[rest[f]].size;
        }
        shift = a - outs[o].end;
    }
    return e.cost;
}

static uint64_t rng = 0x9e3779b97f4a7c15ULL;

static uint64_t next(void)
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

static int sec_by_name(const void *a, const void *b)
{
    const struct sec *x = &secs[*(const size_t *)a], *y = &secs[*(const size_t *)b];
    return x->out != y->out ? x->out - y->out : strcmp(x->sym, y->sym);
}

/* Moves the section at i to j, the ones between closing up. */
static void move(size_t i, size_t j)
{
    size_t x = order[i];
    if (i < j)
        memmove(order + i, order + i + 1, (j - i) * sizeof *order);
    else
        memmove(order + j + 1, order + j, (i - j) * sizeof *order);
    order[j] = x;
}

int main(int argc, char **argv)
{
    int search = argc == 3;
    if (argc != 3 && (argc != 4 || strcmp(argv[1], "-n") != 0)) {
        fprintf(stderr, "usage: relr-order [-n] PROGRAM MAP\n");
        return 1;
    }
    program = argv[argc - 2];
    map_path = argv[argc - 1];
    load_program();
    load_map();
    assign();

    order = malloc(nsec * sizeof *order);
    rest = malloc(nsec * sizeof *rest);
    if (order == NULL || rest == NULL)
        fail("malloc");
    for (size_t k = 0; k < nsec; k++) {
        struct out *o = &outs[secs[k].out];
        int holds = secs[k].nrel > 0;
        for (long x = secs[k].next; x >= 0; x = secs[x].next)
            holds |= secs[x].nrel > 0;
        if (secs[k].follows)
            ;
        else if (o->ordered && secs[k].sym != NULL &&
                 (holds || strcmp(o->name, ".data.rel.ro") == 0))
            order[norder++] = k;
        else if (o->ordered || secs[k].nrel > 0)
            rest[nrest++] = k;
        if (secs[k].vma + secs[k].size > o->end)
            o->end = secs[k].vma + secs[k].size;
    }
    struct enc as_read = {0, 0, 0, -1};
    for (size_t i = 0; i < nreloc; i++)
        feed(&as_read, relocs[i]);

    /* Each section's span of `order`: that of its output section. */
    qsort(order, norder, sizeof *order, sec_by_name);
    size_t *lo = malloc(norder * sizeof *lo), *hi = malloc(norder * sizeof *hi);
    size_t *best = malloc(norder * sizeof *best);
    if (lo == NULL || hi == NULL || best == NULL)
        fail("malloc");
    for (size_t i = 0, j; i < norder; i = j) {
        for (j = i; j < norder && secs[order[j]].out == secs[order[i]].out;)
            j++;
        for (size_t k = i; k < j; k++)
            lo[k] = i, hi[k] = j;
    }

    marks = malloc((norder + 1) * sizeof *marks);
    trial = malloc((norder + 1) * sizeof *trial);
    if (marks == NULL || trial == NULL)
        fail("malloc");
    const struct mark start = {{0, 0, 0, -1}, 0, 0, 0, 0};
    long cur = cost(0, &start, marks), least = cur;
    memcpy(best, order, norder * sizeof *best);
    /* Each step costs the placing from the first section it moves on. */
    const long steps = search && norder > 1 ? 3000000 : 0;
    const double hot = 20, cold = 0.1;
    for (long it = 0; it < steps; it++) {
        double t = hot * exp(log(cold / hot) * (double)it / (double)steps);
        size_t i = next() % norder, j = lo[i] + next() % (hi[i] - lo[i]);
        size_t first = i < j ? i : j;
        int swap = next() & 1;
        if (i == j)
            continue;
        if (swap) {
            size_t x = order[i];
            order[i] = order[j];
            order[j] = x;
        } else {
            move(i, j);
        }
        long c = cost(first, &marks[first], trial);
        if (c <= cur || (double)(next() >> 11) * 0x1p-53 < exp((double)(cur - c) / t)) {
            cur = c;
            memcpy(marks + first, trial + first, (norder - first) * sizeof *marks);
            if (c < least) {
                least = c;
                memcpy(best, order, norder * sizeof *best);
            }
        } else if (swap) {
            size_t x = order[i];
            order[i] = order[j];
            order[j] = x;
        } else {
            move(j, i);
        }
    }
    memcpy(order, best, norder * sizeof *order);
    for (size_t i = 0; i < norder; i++)
        printf("%s\n", secs[order[i]].sym);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("standard output");
    if (search)
        fprintf(stderr,
                "relr-order: %zu relocations; %zu sections ordered; decoding costs %ld "
                "instructions as read, %ld as ordered\n",
                nreloc, norder, as_read.cost, least);
    return 0;
}
