// Warping and lens distortion beside OpenCV's remap on the same mapping; also checks the lens
// model's two directions against OpenCV's projection and undistortion of points.
//
// What the rows time, per run: "WarpOp, in place" resamples the four channels of one image, changed
// in place, through a table made once. "LensDistortOp, new op" makes an op each run: the lens model,
// its table of positions and the resampling. "LensDistortOp, table kept" runs one op again on the
// same lens and input, so only the resampling (the op's table was made before the timing). Both lens
// rows leave the input as it is and make new output channels each run, whose memory comes from the
// store of freed blocks once two results have been let go (the op holds its last result while it
// makes the next), where OpenCV's rows write into a destination made once. The op's output window is
// the region the undistorted frame covers, about 1.38 times the frame's pixels for this lens, while
// OpenCV's plain rows make the frame alone; the "same window" rows make OpenCV resample the op's
// window, the same pixels. Each row warms up and runs for at least a second: a run of its own would
// time the first touch of fresh memory by the process, which the system supplies far more slowly the
// first time than later.
#include "BenchSupport.h"

#include "TavikImage/LensDistortOp.h"
#include "TavikImage/TavikImage.h"

#ifdef TAVIK_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <cstdio>

using namespace Tavik;
using namespace TavikImage;
using namespace Imath;

namespace
{

// Times a table-driven warp and a lens undistortion on an RGBA float image, beside OpenCV doing
// the same mapping when TAVIK_HAVE_OPENCV is defined. mapping() writes the same positions into the
// interleaved table that TableWarpOp reads and the two separate maps that cv::remap needs.
// lensSettings() feeds both the timed lens op and the accuracy check, while the OpenCV side
// repeats its coefficients by hand, so the two must change together. The check runs before the
// benchmarks are registered and only prints its errors.
const int g_width = 4096;
const int g_height = 2048;

// A warp that answers from a table of positions made once: the same mapping OpenCV gets.
class TableWarpOp : public WarpOp
{
public:
    TAVIK_DECLARE_RUNTIMETYPED( TableWarpOp, 99960, WarpOp )
    TableWarpOp() : WarpOp( "Warps through a table." ) {}
    // Holds u and v in turn for each pixel, row by row, 2 * g_width * g_height floats in all. It
    // must be filled before the op runs, since lookups are not bounds-checked.
    std::vector<float> table;

protected:
    V2f warp( const V2f &p ) const override
    {
        // Truncates p to a whole pixel, so p must lie inside the image. For p = (5, 2), k is 5 +
        // 4096 * 2 = 8197, and the position is read from entries 16394 and 16395.
        const size_t k = size_t( p.x ) + size_t( g_width ) * size_t( p.y );
        return V2f( table[2 * k], table[2 * k + 1] );
    }
    // Exposes the same layout that warp() reads. Resizing the table can invalidate the pointer.
    const float *warpTable() const override { return table.data(); }
};

// A gentle swirl, so every output pixel reads between input pixels.
void mapping( std::vector<float> &table, std::vector<float> &mapX, std::vector<float> &mapY )
{
    table.resize( size_t( 2 ) * g_width * g_height );
    mapX.resize( size_t( g_width ) * g_height );
    mapY.resize( mapX.size() );
    for ( int y = 0; y < g_height; ++y )
    {
        for ( int x = 0; x < g_width; ++x )
        {
            const size_t k = size_t( x ) + size_t( g_width ) * y;
            // The shift is up to 3.3 pixels across and 2.7 down, so positions near the edges leave
            // the image: at y = 157 the sine is almost 1, and x = 4095 maps to about 4098.3.
            // Border handling is therefore part of the work.
            const float u = x + 3.3f * std::sin( y * 0.01f );
            const float v = y + 2.7f * std::cos( x * 0.013f );
            table[2 * k] = mapX[k] = u;
            table[2 * k + 1] = mapY[k] = v;
        }
    }
}

ImagePrimitivePtr rgba()
{
    const Box2i window( V2i( 0 ), V2i( g_width - 1, g_height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( window, window );
    for ( const char *c : { "R", "G", "B", "A" } )
    {
        std::vector<float> &v = image->createChannel<float>( c )->writable();
        for ( size_t i = 0; i < v.size(); ++i )
        {
            // Scatters neighbouring values: i = 1 gives 0.761 and i = 2 gives 0.522. With a 64-bit
            // size_t the product cannot overflow at this image size. All four channels receive the
            // same values.
            v[i] = float( ( i * 2654435761u ) % 1000 ) / 1000.0f;
        }
    }
    return image;
}

CompoundObjectPtr lensSettings()
{
    CompoundObjectPtr c = new CompoundObject;
    c->members()["lensModel"] = new StringData( "BrownConrady" );
    c->members()["k1"] = new DoubleData( -0.12 );
    c->members()["k2"] = new DoubleData( 0.02 );
    c->members()["p1"] = new DoubleData( 0.001 );
    c->members()["aspect"] = new DoubleData( double( g_width ) / g_height );
    return c;
}

#ifdef TAVIK_HAVE_OPENCV
// The data window the op gives the frame for this lens.
Box2i lensWindow()
{
    LensDistortOpPtr op = new LensDistortOp;
    op->lensParameter()->setValue( lensSettings() );
    const Box2i frame( V2i( 0 ), V2i( g_width - 1, g_height - 1 ) );
    ImagePrimitivePtr image = new ImagePrimitive( frame, frame );
    op->inputParameter()->setValue( image );
    return op->operateAs<ImagePrimitive>()->getDataWindow();
}
#endif

void registerBenchmarks()
{
    const int64_t bytes = int64_t( g_width ) * g_height * 4 * sizeof( float );

    auto warpOurs = [bytes]( benchmark::State &state )
    {
        boost::intrusive_ptr<TableWarpOp> op = new TableWarpOp;
        std::vector<float> mapX, mapY;
        mapping( op->table, mapX, mapY );
        ImagePrimitivePtr image = rgba();
        op->inputParameter()->setValue( image );
        op->copyParameter()->setTypedValue( false );
        for ( auto _ : state )
        {
            op->operate();
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
#ifdef TAVIK_HAVE_OPENCV
    auto warpOpenCV = [bytes]( benchmark::State &state, int threads )
    {
        cv::setNumThreads( threads );
        std::vector<float> table, mapX, mapY;
        mapping( table, mapX, mapY );
        cv::Mat src( g_height, g_width, CV_32FC4 ), dst;
        cv::randu( src, 0.0f, 1.0f );
        const cv::Mat mx( g_height, g_width, CV_32FC1, mapX.data() ),
            my( g_height, g_width, CV_32FC1, mapY.data() );
        for ( auto _ : state )
        {
            cv::remap( src, dst, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE );
            benchmark::DoNotOptimize( dst.data );
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
#endif

    // The same lens again: one op, whose table of positions is kept from its first run.
    auto lensAgain = [bytes]( benchmark::State &state )
    {
        LensDistortOpPtr op = new LensDistortOp;
        op->lensParameter()->setValue( lensSettings() );
        ImagePrimitivePtr image = rgba();
        op->copyParameter()->setTypedValue( true );
        op->inputParameter()->setValue( image );
        op->operate();
        for ( auto _ : state )
        {
            op->operate();
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
    // A first call: a new op every time, with no table from before.
    auto lensFirst = [bytes]( benchmark::State &state )
    {
        ImagePrimitivePtr image = rgba();
        CompoundObjectPtr settings = lensSettings();
        for ( auto _ : state )
        {
            LensDistortOpPtr op = new LensDistortOp;
            op->lensParameter()->setValue( settings );
            op->copyParameter()->setTypedValue( true );
            op->inputParameter()->setValue( image );
            op->operate();
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
#ifdef TAVIK_HAVE_OPENCV
    // The same model: focal length in pixels of the image height, centre in the middle. The output is
    // the frame, or with `window` not empty that window of it (which may reach beyond the frame):
    // the same pixels the op makes.
    auto undistortMaps = []( const Box2i &window, cv::Mat &mx, cv::Mat &my )
    {
        const double f = g_height;
        const cv::Mat k = ( cv::Mat_<double>( 3, 3 ) << f, 0, g_width * 0.5, 0, f, g_height * 0.5, 0, 0, 1 );
        const cv::Mat d = ( cv::Mat_<double>( 1, 5 ) << -0.12, 0.02, 0.001, 0.0, 0.0 );
        cv::Mat out = k.clone();
        cv::Size size( g_width, g_height );
        if ( !window.isEmpty() )
        {
            out.at<double>( 0, 2 ) -= window.min.x;
            out.at<double>( 1, 2 ) -= window.min.y;
            size = cv::Size( window.max.x - window.min.x + 1, window.max.y - window.min.y + 1 );
        }
        cv::initUndistortRectifyMap( k, d, cv::Mat(), out, size, CV_32FC1, mx, my );
    };
    auto lensOpenCV = [bytes, undistortMaps]( benchmark::State &state, int threads, const Box2i &window )
    {
        cv::setNumThreads( threads );
        cv::Mat src( g_height, g_width, CV_32FC4 ), dst, mx, my;
        cv::randu( src, 0.0f, 1.0f );
        for ( auto _ : state )
        {
            undistortMaps( window, mx, my );
            cv::remap( src, dst, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE );
            benchmark::DoNotOptimize( dst.data );
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
    // The maps made once and kept, as the op keeps its table.
    auto lensOpenCVMapsKept =
        [bytes, undistortMaps]( benchmark::State &state, int threads, const Box2i &window )
    {
        cv::setNumThreads( threads );
        cv::Mat src( g_height, g_width, CV_32FC4 ), dst, mx, my;
        cv::randu( src, 0.0f, 1.0f );
        undistortMaps( window, mx, my );
        for ( auto _ : state )
        {
            cv::remap( src, dst, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE );
            benchmark::DoNotOptimize( dst.data );
        }
        state.SetBytesProcessed( state.iterations() * bytes );
    };
    // The op's output is the region the undistorted frame covers, larger than the frame for this
    // lens, so the peers that make the frame alone resample fewer pixels; these make the same window.
    const Box2i window = lensWindow();
    const Box2i frame;
    auto lensOpenCVFrame = [lensOpenCV, frame]( benchmark::State &state, int threads )
    { lensOpenCV( state, threads, frame ); };
    auto lensOpenCVWindow = [lensOpenCV, window]( benchmark::State &state, int threads )
    { lensOpenCV( state, threads, window ); };
    auto keptFrame = [lensOpenCVMapsKept, frame]( benchmark::State &state, int threads )
    { lensOpenCVMapsKept( state, threads, frame ); };
    auto keptWindow = [lensOpenCVMapsKept, window]( benchmark::State &state, int threads )
    { lensOpenCVMapsKept( state, threads, window ); };
#endif
    auto steady = []( benchmark::internal::Benchmark *b ) { b->MinWarmUpTime( 0.3 )->MinTime( 1.0 ); };
    TavikBench::addGroups( "warp bilinear 4096x2048 RGBA float", "WarpOp, in place", warpOurs, 0,
                           {
#ifdef TAVIK_HAVE_OPENCV
                               { "cv::remap", warpOpenCV, 1, -1 }
#endif
                           },
                           steady );
    TavikBench::addGroups( "lens undistort 4096x2048 RGBA float, first call", "LensDistortOp, new op",
                           lensFirst, 0,
                           {
#ifdef TAVIK_HAVE_OPENCV
                               { "cv::initUndistortRectifyMap+remap", lensOpenCVFrame, 1, -1 },
                               { "cv::initUndistortRectifyMap+remap, same window", lensOpenCVWindow, 1, -1 }
#endif
                           },
                           steady );
    TavikBench::addGroups( "lens undistort 4096x2048 RGBA float, same lens again",
                           "LensDistortOp, table kept", lensAgain, 0,
                           {
#ifdef TAVIK_HAVE_OPENCV
                               { "cv::initUndistortRectifyMap+remap", lensOpenCVFrame, 1, -1 },
                               { "cv::remap, maps kept", keptFrame, 1, -1 },
                               { "cv::remap, maps kept, same window", keptWindow, 1, -1 }
#endif
                           },
                           steady );
}

#ifdef TAVIK_HAVE_OPENCV
// Both directions of the lens model against OpenCV on a grid of points: undistort is the forward
// polynomial (projectPoints), distort its inverse (undistortPoints run to convergence).
void checkAgainstOpenCV()
{
    LensModelPtr model = LensModel::create( lensSettings().get() );
    model->validate();
    const double aspect = double( g_width ) / g_height;
    std::vector<cv::Point3d> objects;
    std::vector<cv::Point2d> flat;
    std::vector<V2d> points;
    for ( int i = 0; i <= 20; ++i )
    {
        for ( int j = 0; j <= 20; ++j )
        {
            const V2d p( i / 20.0, j / 20.0 );
            points.push_back( p );
            objects.emplace_back( ( p.x - 0.5 ) * aspect, p.y - 0.5, 1.0 );
            flat.emplace_back( ( p.x - 0.5 ) * aspect, p.y - 0.5 );
        }
    }
    const cv::Mat k = cv::Mat::eye( 3, 3, CV_64F );
    const cv::Mat d = ( cv::Mat_<double>( 1, 5 ) << -0.12, 0.02, 0.001, 0.0, 0.0 );
    std::vector<cv::Point2d> projected, undistorted;
    cv::projectPoints( objects, cv::Vec3d( 0, 0, 0 ), cv::Vec3d( 0, 0, 0 ), k, d, projected );
    cv::undistortPoints( flat, undistorted, k, d, cv::noArray(), cv::noArray(),
                         cv::TermCriteria( cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 1000, 1e-15 ) );
    double worstForward = 0, worstInverse = 0;
    for ( size_t n = 0; n < points.size(); ++n )
    {
        const V2d u = model->undistort( points[n] );
        const V2d q = model->distort( points[n] );
        worstForward = std::max( worstForward, std::hypot( ( u.x - 0.5 ) * aspect - projected[n].x,
                                                           ( u.y - 0.5 ) - projected[n].y ) );
        worstInverse = std::max( worstInverse, std::hypot( ( q.x - 0.5 ) * aspect - undistorted[n].x,
                                                           ( q.y - 0.5 ) - undistorted[n].y ) );
    }
    std::printf( "lens model vs OpenCV on %zu points: undistort max error %.3g, distort max error %.3g\n",
                 points.size(), worstForward, worstInverse );
}
#endif

void registerAll()
{
#ifdef TAVIK_HAVE_OPENCV
    checkAgainstOpenCV();
#endif
    registerBenchmarks();
}

} // namespace

TAVIK_BENCHMARK_MAIN( registerAll )
