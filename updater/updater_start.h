// What the updater settles before its client loop starts: the product it
// serves, that product's word in the controller's paths, and the updates
// directory below which component packages are placed.
#pragma once

// The product named by the instance index ("-i 2kiv": "kiv"), else by a
// product file next to the executable, else "unified". The result points
// into argv or into the product table.
const char *updater_choose_product(int argc, char **argv);

// The product word of a product code; "nvharvest" for any other text.
const char *updater_find_product_word(const char *product);

// Builds "<first root directory>/updates/" once the settings are read.
// False when there is no root directory or the path does not fit.
bool updater_build_updates_dir();
// The updates directory, or "" before it was built.
const char *updater_get_updates_dir();
