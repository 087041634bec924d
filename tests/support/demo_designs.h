// The KiCad demo designs installed with KiCad, for the tests that compare
// the program with kicad-cli over all of them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quor::testing {

inline const std::filesystem::path kDemos = "/usr/share/kicad/demos";

// Every design root of the demos: a .kicad_sch named like a .kicad_pro beside it.
inline std::vector<std::filesystem::path> design_roots() {
  std::vector<std::filesystem::path> roots;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kDemos)) {
    if (entry.path().extension() != ".kicad_pro") continue;
    std::filesystem::path root = entry.path();
    root.replace_extension(".kicad_sch");
    if (std::filesystem::is_regular_file(root)) roots.push_back(root);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

// KiCad 10, which the set-up installs in a root file system of its own.
inline const std::filesystem::path kKicad10Root = "/var/lib/quor-kicad/10";
inline const std::filesystem::path kKicad10Demos = kKicad10Root / "usr/share/kicad/demos";

// KiCad 10's demo designs that KiCad 9's demos lack or that KiCad 10 saved in
// its own formats (the rest are KiCad 9's demos again).
inline std::vector<std::filesystem::path> kicad10_design_roots() {
  return {kKicad10Demos / "cm5_minima/CM5_MINIMA_3.kicad_sch",
          kKicad10Demos / "jetson-agx-thor-baseboard/jetson-agx-thor-baseboard.kicad_sch",
          kKicad10Demos / "openair-max/One-Air-Max.kicad_sch",
          kKicad10Demos / "pic_programmer/pic_programmer.kicad_sch",
          kKicad10Demos / "stickhub/StickHub.kicad_sch"};
}

// The command that runs kicad-cli with `args`: KiCad 9's on PATH, or with a
// `root`, the kicad-cli of that root through bubblewrap. There an argument
// naming a file under the root names it as seen inside, and `work` (a folder
// under /tmp for outputs and HOME) is shared at its own path.
inline std::vector<std::string> kicad_cli(const std::filesystem::path& root,
                                          const std::filesystem::path& work, std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (root.empty()) {
    argv.push_back("kicad-cli");
  } else {
    const std::string r = root.string();
    argv = {"bwrap",
            "--ro-bind",
            r + "/usr",
            "/usr",
            "--symlink",
            "usr/lib",
            "/lib",
            "--symlink",
            "usr/lib64",
            "/lib64",
            "--symlink",
            "usr/bin",
            "/bin",
            "--symlink",
            "usr/sbin",
            "/sbin",
            "--ro-bind",
            r + "/etc",
            "/etc",
            "--ro-bind",
            r + "/var",
            "/var",
            "--proc",
            "/proc",
            "--dev",
            "/dev",
            "--tmpfs",
            "/tmp",
            "--bind",
            work.string(),
            work.string(),
            "--chdir",
            work.string(),
            "--unshare-pid",
            "--die-with-parent",
            "--",
            "/usr/bin/kicad-cli"};
    for (auto& a : args) {
      if (a.starts_with(r + "/")) a = a.substr(r.size());
    }
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace quor::testing
