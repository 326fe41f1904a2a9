#pragma once

// The tree the nodes put themselves into. The main window implements it over
// its tree widget; the core sees only this, so no widget header reaches the
// tree classes.

#include <string>

class CNODEBASE;

// One entry of the tree view, opaque to the core.
using TreeItemHandle = void*;

class ITreeView {
 public:
  virtual ~ITreeView() = default;

  // Appends an entry under parent (null: a top-level entry) and returns it.
  // data is the node behind the entry (null for the entries that only group
  // others, such as the connection and type headings).
  virtual TreeItemHandle AddItem(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                                 CNODEBASE* data) = 0;

  // Selection and navigation. The level of a top-level entry (the root list)
  // is 0. Called on the main thread only.
  virtual TreeItemHandle GetSelected() = 0;
  virtual TreeItemHandle GetParentItem(TreeItemHandle item) = 0;
  virtual int GetLevel(TreeItemHandle item) = 0;
  virtual CNODEBASE* GetItemData(TreeItemHandle item) = 0;
  virtual void SelectItem(TreeItemHandle item) = 0;
};
