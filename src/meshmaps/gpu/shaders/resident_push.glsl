// The push block of the resident passes: the 112-byte block of the mesh-maps ray kernels, some
// of whose words each pass reads in a meaning of its own (see resident_passes.h). Its instance
// is `pc` unless the includer names it through KR_PUSH_NAME.
#ifndef KR_PUSH_NAME
#define KR_PUSH_NAME pc
#endif
layout(push_constant) uniform Push {
    uint count;
    uint flags;
    uint ao_rays;
    uint th_count;
    uint cv_count;
    uint pad0;
    uint pad1;
    uint pad2;
    float ao_min;
    float ao_max;
    float ao_cos;
    float ao_smooth;
    float ao_linear;
    float ground_offset;
    float th_min;
    float th_max;
    float radius;
    float pad3;
    float pad4;
    float pad5;
    uint lah_k;
    uint lah_width;
    uint lah_height;
    uint lah_pad;
    int lah_tile_u;
    int lah_tile_v;
    uint lah_scale;
    uint lah_pad2;
} KR_PUSH_NAME;
