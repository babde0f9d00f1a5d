// ocagent-picker: the file chooser, in a process of its own that the agent
// starts when a technician asks for a file from the PC.
#include "ui/pick_gtk.h"

int main(int argc, char** argv) {
  ovrix::ui::PickerMain(argc, argv);
}
