// Blank trimming and case folding shared by the configuration and token readers.
#pragma once

// Strip blanks and tabs at both ends in place; the first non-blank character.
char* cfg_trim(char* s);
// Fold ASCII upper case to lower case in place.
void cfg_lower(char* s);
