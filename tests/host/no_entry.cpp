// A loadable library that is not a module: it exports no GetKul2Module.
extern "C" int jeq_host_not_a_module() { return 0; }
