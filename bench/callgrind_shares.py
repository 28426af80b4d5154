#!/usr/bin/env python3
"""Instruction shares of a callgrind profile, by the work they belong to.

Usage: callgrind_shares.py CALLGRIND_OUT BINARY

Either stream mode's run can be profiled (bench/profile runs the shared
one; TRAJECTORY_PVALUE_STREAMS=record selects the other). The profile must have been taken with --dump-instr=yes. With inlining, a
function's symbol covers the code of everything inlined into it, so the
engine, the unit draw and the search all show up as "BinomialSampler::draw"
in callgrind_annotate. Here every instruction of BINARY is instead given to
the innermost inlined function that addr2line names for its address
(skipping standard-library frames, which belong to their caller), and
instructions of shared libraries to their own symbol. Categories are
matched on those names, so they keep working as the code changes.

Prints exclusive shares per category and per function, and the inclusive
share of the out-of-line functions callgrind saw.
"""
import collections
import re
import subprocess
import sys

CATEGORIES = [
    # Patterns name functions as the code spells them today (src/random,
    # src/stats, src/records, src/parallel); a member is matched with its
    # class ("WordStream::"), so that a template argument naming the class
    # (run_simulations<tp::WordStream, ...>) does not pull the loop into it.
    # Within one frame the first category that matches wins.
    ("engine, shared mode (MT19937 block kernels, jump-ahead, snapshots)",
     r"Mt19937::|WordStream::|WordSupply::|MtJump|tempered|temper_|twist_|"
     r"next_word|extend_(avx512|avx2|baseline|body)|combine_|Gf2|gf2_"),
    ("engine, record mode (ARS-7 blocks)",
     r"blocks_(baseline|aesni|vaes256|vaes)|ars_words|ars4x32_7|aes_round|"
     r"round_keys|RecordWords::"),
    ("record key (XXH3-128 of the record's text)",
     r"XXH|record_key|record_stream$"),
    # The draw kernel: compared draws (the keys' high words, records whose
    # tables are short) and guided ones (guide entries, exact draws).
    ("draw kernel: compared draws",
     r"compared_(baseline|portable|avx2|avx512|lanes)|ComparedGroups|"
     r"build_compared"),
    ("draw kernel: guided draws (guide entries, exact draws)",
     r"draw_(baseline|portable|avx2|avx512|body)|draw_groups_|guide_entr|"
     r"^guided$|DrawTables::(draw|guided)$|build_guides|exact_draw|walk_value|"
     r"word_at|unit_of"),
    # Simulations decided without their statistic (the gate).
    ("gate: words against the samplers' cuts",
     r"cuts_(portable|avx2|avx512)|beyond_cuts|score_past_cuts"),
    ("gate: decided totals (draws against their ranges)",
     r"score_undecided|within_ranges|total_decides"),
    ("gate: bounds built per record",
     r"RecordGate::|TotalBound::|frequency_part|entropy_part|counts_part|"
     r"build_gate"),
    # The statistic of the simulations left.
    ("statistic: split sums over the samples outside their bands",
     r"outside_statistic|TermCache::split$|split_terms"),
    ("statistic: band masks",
     r"masks_(portable|baseline|avx2|avx512)|outside_masks"),
    ("statistic: cached terms, block and range loops",
     r"cached_statistics|readable_statistic|score_groups|score_rows|"
     r"score_drawn|score_block|score_range|count_range|TermCache::terms"),
    ("term cache upkeep (entries, bands, new terms)",
     r"TermCache::|bands_(portable|baseline|avx2|avx512)|sample_bands|"
     r"bound_one|narrow_mask|pthread_mutex"),
    ("record set-up (plan, samplers, search and draw tables)",
     r"RecordPlan::|within_model|split_rounding_bound|DrawTables::build$|"
     r"fill_entries|build_search_table|exact_threshold|^remaining$|"
     r"threshold_word|SimulationContext::prepare|BlockScratch::prepare|"
     r"BinomialSampler::BinomialSampler|lgamma|__ieee754_exp|^exp|"
     r"nextafter|ldexp|scalbn"),
    # The readable path, and what both share.
    ("unit_draw", r"unit_draw|unit_from_words"),
    ("sampler: draw dispatch and search (readable draws, kernel fallback)",
     r"BinomialSampler::(search|walk|draw|uses_engine)"),
    ("log (libm)", r"__ieee754_log|^log(@|$)|__log"),
    ("calculate_LRT: rest (sqrt, floor, ceil inline)",
     r"calculate_LRT|sqrt|floor|ceil"),
    ("simulation loop (blocks, hit counting, the record's p-value)",
     r"calculate_pvalue|run_simulations|record_pvalue|PvalueCalculator::|"
     r"unsimulated_pvalue|constant_outcome_pvalue|block_words|is_hit"),
    ("threaded runs (record run, spine, teams, forecasts)",
     r"RecordRun|record_run|ParallelPvalues|Spine|spine|Team|team_|"
     r"forecast|"
     r"parallel_pvalue|std::thread|pthread_|futex|__lll_"),
    ("memory fills and copies (libc)", r"memset|memcpy|memmove"),
    ("parsing", r"parse_record|convert_number|convert_plain_integer|LineReader|"
                r"memchr|strtof|____strtof|round_and_return|str_to_mpn|read_fd"),
    ("formatting", r"append_record_line|append_number|append_decimal|printf|"
                   r"format_|put_number|put_decimal|append_samples|__mpn_|hack_digit|"
                   r"_IO_|outstring|"
                   r"__strchrnul"),
    ("write syscalls (user side)", r"write_all|write_message|^write|__libc_write|__GI___libc_write"),
    ("driver (records, messages)", r"^run$|^main$|progress|summary"),
    ("allocation", r"malloc|free|operator new|operator delete|_int_"),
    ("start-up (loader)", r"_dl_|dl_|do_lookup|check_match|strcmp|_start|init"),
]


def parse(path):
    """Self cost per (object, function, address) and call cost per caller."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    space = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl",
             "cfi": "fl", "cfl": "fl", "cfn": "fn", "fn": "fn"}
    self_cost = collections.Counter()
    call_cost = collections.Counter()  # (caller ob, fn) -> inclusive of calls
    ob = fn = None
    positions = None
    last = None
    pending_call = False
    total = 0
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            head, eq, rest = line.partition("=")
            if eq and head in space:
                m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
                table = names[space[head]]
                if m:
                    if m.group(2) is not None:
                        table[m.group(1)] = m.group(2)
                    value = table[m.group(1)]
                else:
                    value = rest
                if head == "ob":
                    ob = value
                elif head == "fn":
                    fn = value
                continue
            if line.startswith("positions:"):
                positions = line.split()[1:]
                last = [0] * len(positions)
                continue
            if line.startswith("calls="):
                pending_call = True
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
                continue
            if ":" in line.split()[0] or not re.match(r"[0-9+\-*]", line):
                continue
            parts = line.split()
            pos = []
            for i, p in enumerate(parts[: len(positions)]):
                if p == "*":
                    pos.append(last[i])
                elif p[0] in "+-":
                    pos.append(last[i] + int(p, 0))
                else:
                    pos.append(int(p, 0))
            last = pos
            cost = int(parts[len(positions)]) if len(parts) > len(positions) else 0
            if pending_call:
                call_cost[(ob, fn)] += cost
                pending_call = False
            else:
                self_cost[(ob, fn, pos[0] if positions[0] == "instr" else None)] += cost
    return self_cost, call_cost, total


STD_FRAME = re.compile(r"^(std::|__gnu_cxx::|operator(==|!=|<|\+|-)\b)")
# Helpers that belong to whatever inlined them: the statistic's per-sample
# pieces serve both the readable statistic and the term cache, and
# intrinsics serve every kernel.
SHARED_FRAME = re.compile(r"^(tp::)?lrt::|^_mm256_|^_mm_")


def inline_chains(binary, addresses, base):
    """Function names for each address of binary, innermost first."""
    if not addresses:
        return {}
    proc = subprocess.run(
        ["addr2line", "-a", "-f", "-i", "-C", "-e", binary],
        input="".join("%x\n" % (a - base) for a in addresses),
        capture_output=True, text=True, check=True)
    # Each answer starts with the address (-a), then (function, file:line)
    # pairs, innermost first.
    blocks = []
    for line in proc.stdout.splitlines():
        if line.startswith("0x"):
            blocks.append([])
        else:
            blocks[-1].append(line)
    if len(blocks) != len(addresses):
        sys.exit("callgrind_shares: addr2line answered %d of %d addresses"
                 % (len(blocks), len(addresses)))
    return {a: block[0::2] or ["??"] for a, block in zip(addresses, blocks)}


def key(name):
    """The name without its trailing parameter list, which would otherwise
    match on argument types (generate(tp::Mt19937&) is not engine code)."""
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"\s*(const)?\s*$", "", name)
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def classify(frames):
    """(category, function) for an inline chain: the innermost frame that a
    category names. Unqualified frames (a lambda's operator(), a helper in
    an anonymous namespace) often name none; their caller then decides."""
    frames = [f for f in frames
              if not STD_FRAME.match(f) and not SHARED_FRAME.search(key(f))
              ] or frames
    for f in frames:
        for cat, pattern in CATEGORIES:
            if re.search(pattern, key(f)):
                return cat, f
    return "other", frames[0]


def load_base(binary, self_cost):
    """Where the loader put a position-independent binary, from main."""
    nm = subprocess.run(["nm", binary], capture_output=True, text=True,
                        check=True).stdout
    main = next(int(l.split()[0], 16) for l in nm.splitlines()
                if l.split()[-1] == "main" and l.split()[1] in "Tt")
    runtime = min(a for (ob, fn, a) in self_cost
                  if ob and ob.endswith(binary.split("/")[-1]) and fn == "main")
    return runtime - main


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, binary = sys.argv[1:]
    self_cost, call_cost, total = parse(path)
    if not any(a is not None for (_, _, a) in self_cost):
        sys.exit("callgrind_shares: the profile needs --dump-instr=yes")
    exe = binary.split("/")[-1]
    base = load_base(binary, self_cost)
    mine = sorted({a for (ob, _, a) in self_cost if ob and ob.endswith("/" + exe)})
    chains = inline_chains(binary, mine, base)

    by_function = collections.Counter()
    by_category = collections.Counter()
    for (ob, fn, a), cost in self_cost.items():
        frames = chains[a] if ob and ob.endswith("/" + exe) else [fn]
        cat, name = classify(frames)
        by_function[name] += cost
        by_category[cat] += cost
    if not total:
        total = sum(by_function.values())

    def pct(c):
        return 100.0 * c / total

    def short(name):
        name = name.replace("(anonymous namespace)::", "")
        return name if len(name) <= 100 else name[:97] + "..."

    print("total instructions: %d" % total)
    print("\nexclusive, by category (innermost inlined function):")
    for cat, _ in CATEGORIES + [("other", "")]:
        if by_category[cat]:
            print("  %6.2f%%  %s" % (pct(by_category[cat]), cat))
    print("\nexclusive, by function (top 20):")
    for name, cost in by_function.most_common(20):
        print("  %6.2f%%  %s" % (pct(cost), short(name)))
    # Inclusive cost only exists for functions that were not inlined; the
    # tool's own ones are what the categories above cannot show.
    inclusive = collections.Counter()
    for (ob, fn, _), cost in self_cost.items():
        if ob and ob.endswith("/" + exe) and fn != "main":
            inclusive[fn] += cost
    for (ob, fn), cost in call_cost.items():
        if ob and ob.endswith("/" + exe) and fn != "main":
            inclusive[fn] += cost
    print("\ninclusive, out-of-line functions of %s (top 15):" % exe)
    for name, cost in inclusive.most_common(15):
        print("  %6.2f%%  %s" % (pct(cost), short(name)))
    others = [(n, c) for n, c in by_function.items()
              if not any(re.search(p, key(n)) for _, p in CATEGORIES)]
    if others:
        print("\nin \"other\" (top 5):")
        for name, cost in sorted(others, key=lambda x: -x[1])[:5]:
            print("  %6.2f%%  %s" % (pct(cost), short(name)))


if __name__ == "__main__":
    main()
