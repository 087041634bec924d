// The two revisions that `diff` compares: a sheet or a whole design read
// from disk or from a git repository at a given revision, then exported by
// the export service (KiCad's netlist, and its drawings for the review
// page). Reading blocks on the disk or on git; exporting on the service;
// nothing is shared between calls.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "diff/revision_diff.h"
#include "kicad_sch/export_client.h"
#include "kicad_sch/project.h"
#include "sch_parse/hierarchy.h"
#include "util/error.h"

namespace quor {

// A revision as read: its sheet tree (one instance, the root, when the
// design is not followed) and the files that travel with it.
struct RevisionFiles {
  Hierarchy hierarchy;
  std::map<std::string, std::string> companions;
  bool whole = false;
};

// The root sheet that `path` names: the file itself, or for a folder the
// .kicad_sch named like the folder's only .kicad_pro, else its only
// .kicad_sch. Errors say what the folder holds.
Result<std::filesystem::path> design_root(const std::filesystem::path& path);

// The revision on disk whose root sheet is `root`; with `whole`, every sheet
// of its design and the companions (project_companions).
Result<RevisionFiles> read_revision(const std::filesystem::path& root, bool whole);

// The same files as they stood in the git repository holding `root` at the
// commit `rev` names: read with `git cat-file` (run directly, no shell);
// nothing in the work tree or the repository changes. Errors: `root` lies
// in no repository, `rev` names no commit, a file is missing at `rev`.
Result<RevisionFiles> read_revision_at(const std::filesystem::path& root, const std::string& rev, bool whole);

// A revision exported: its parts and nets, and with `drawings` its composed
// sheets (as `embed` shows them).
struct ExportedRevision {
  Revision revision;
  std::optional<ComposedProject> drawn;
};

// Exports both revisions side by side and compares them. `options` as for
// render_project (its deadline covers each revision's exchange).
struct DiffOutcome {
  Changes changes;
  ExportedRevision old_side, new_side;
};
Result<DiffOutcome> diff_revisions(RevisionFiles old_files, RevisionFiles new_files, const ExportOptions& options,
                                   bool drawings);

}  // namespace quor
