"""File browser: "filesystem.search" and "filesystem.list" through zel-server,
timed from the request to its acknowledgement, beside the programs that do
the bare work, run directly in the same run.

A generated git tree of 100,000 files (100 folders of 1,000): a search whose
query matches everything (limit 200; it stops rg at the limit) and one that
matches nothing (it goes through every name), each against
`rg --files --glob '!.git/*'` in the tree. A folder of 100,000 entries:
"filesystem.list" against `find DIR -maxdepth 1 -printf '%y %Y %p\\n'`.
Every figure is the second of two runs (the first warms the disk cache).

Environment:
  BENCH_FILES     files in the tree and entries in the folder (100000)
  BENCH_PARSERS   Socket.IO parsers ("json msgpack")
  BENCH_KEEP      1 keeps the temp dir with the server log
"""

import json
import os
import subprocess
import sys
import time

import common

FILES = int(os.environ.get("BENCH_FILES", "100000"))
PARSERS = common.env_list("BENCH_PARSERS", "json msgpack")
CLIENT = os.path.join(common.ROOT, "bench", "filesystem", "client.js")


def make_tree(tree, folder):
    subprocess.run(["git", "init", "-q", tree], check=True)
    per_folder = 1000
    for d in range((FILES + per_folder - 1) // per_folder):
        sub = os.path.join(tree, f"dir{d:03}")
        os.makedirs(sub)
        for f in range(min(per_folder, FILES - d * per_folder)):
            open(os.path.join(sub, f"file{f:04}.txt"), "w").close()
    os.makedirs(folder)
    for f in range(FILES):
        open(os.path.join(folder, f"entry{f:06}"), "w").close()


def timed_command(argv, cwd):
    """Milliseconds of the second of two runs, output read whole."""
    for _ in range(2):
        started = time.perf_counter()
        out = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ms = (time.perf_counter() - started) * 1000
    return ms, out.stdout.count(b"\n")


def main(args):
    if args:
        common.die("filesystem takes no arguments")
    common.build("zel-server")
    common.need_node_peers()
    with common.temp_dir("filesystem") as tmp:
        tree, folder = os.path.join(tmp, "tree"), os.path.join(tmp, "folder")
        started = time.time()
        make_tree(tree, folder)
        print(f"File browser: a git tree of {FILES:,} files and a folder of {FILES:,} entries "
              f"(made in {time.time() - started:.1f} s); second of two runs, request to acknowledgement.")
        rg_ms, rg_lines = timed_command(["rg", "--files", "--glob", "!.git/*"], tree)
        find_ms, find_lines = timed_command(["find", folder, "-maxdepth", "1", "-printf", "%y %Y %p\n"], tmp)
        print(f"  reference: rg --files {rg_ms:.1f} ms ({rg_lines:,} lines), "
              f"find -maxdepth 1 {find_ms:.1f} ms ({find_lines:,} lines)")
        print()
        rows = [
            ("search, matches everything (200)", {"query": ".", "root": tree, "limit": 200}, "rg --files", rg_ms),
            ("search, matches nothing", {"query": "no-such-name-anywhere", "root": tree, "limit": 200},
             "rg --files", rg_ms),
            ("list, 100,000-entry folder" if FILES == 100000 else f"list, {FILES:,}-entry folder",
             {"path": folder}, "find", find_ms),
        ]
        requests = [{"method": "filesystem.list" if "path" in p else "filesystem.search", "params": p}
                    for _, p, _, _ in rows]
        print(f"{'parser':<8}{'request':<36}{'items':>8}{'ms':>10}{'reference':>12}{'ref ms':>9}{'ratio':>8}")
        for parser in PARSERS:
            with common.ZelServer("filesystem", parser, tmp).start() as server:
                results = common.run_json([common.NODE, CLIENT, server.url, parser, json.dumps(requests)], timeout=900,
                                          what="client")
            for (name, _, ref_name, ref_ms), r in zip(rows, results):
                items = "error" if r["error"] else f"{r['items']:,}"
                print(f"{parser:<8}{name:<36}{items:>8}{r['ms']:>10.1f}{ref_name:>12}{ref_ms:>9.1f}"
                      f"{r['ms'] / ref_ms:>8.2f}" + (f"  {r['error']}" if r["error"] else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
