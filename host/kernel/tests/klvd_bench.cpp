// Does no work and exits with status 0, main's implicit return.
int main(){}
