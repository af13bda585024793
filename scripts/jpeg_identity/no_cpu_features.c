/* Linked into the decode tool by run.sh when DEFAULT_PATHS=1: the processor
   then looks as if it had none of the optional features (AVX2, BMI2), so
   every per-processor choice of the codec, at load time and at run time,
   takes its default path on any machine. */
struct processor_model {
    unsigned vendor, type, subtype, features[1];
};
struct processor_model __cpu_model;
unsigned int __cpu_features2[8];
int __cpu_indicator_init(void)
{
    return 0;
}
